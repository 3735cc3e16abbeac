// The program's entry point.
int zenk_main(int argc, char* argv[]);

int main(int argc, char* argv[]) { return zenk_main(argc, argv); }
