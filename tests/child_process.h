// Runs a piece of a test in a child process of its own, with its standard
// output and error in a file, and tells how the child ended: its exit status,
// or the signal that ended it.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace child_process {

struct Ended {
    bool exited = false;  // ended by exit (status), not by a signal
    int status = -1;
    int signal = 0;
    std::string printed;  // what it wrote to standard output and error
};

// Runs body() in a child whose standard output and error go to the file
// printed_to; the child exits with what body returns (exit handlers run).
template <class Body> Ended run(const std::string& printed_to, Body body)
{
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(printed_to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) _exit(90);
        dup2(fd, 1);
        dup2(fd, 2);
        const int status = body();
        std::fflush(stdout);
        std::exit(status);
    }
    Ended e;
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return e;
    e.exited = WIFEXITED(status);
    e.status = e.exited ? WEXITSTATUS(status) : -1;
    e.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    std::ifstream in(printed_to, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    e.printed = text.str();
    return e;
}

} // namespace child_process
