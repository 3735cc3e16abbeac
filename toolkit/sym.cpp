// Console printers of the transform matrices and symmetry lists.
#include "toolkit/transform_matrix.h"

#include <cstdio>

namespace {

// The nine rotation elements as three lines of three values.
void print_rotation_rows(double r11, double r12, double r13, double r21, double r22, double r23, double r31,
                         double r32, double r33)
{
    std::printf("%15.8f%15.8f%15.8f\n%15.8f%15.8f%15.8f\n%15.8f%15.8f%15.8f\n", r11, r12, r13, r21, r22, r23, r31, r32,
                r33);
}

} // namespace

// Prints every operator of the list, in list order.
void print_Rsym_List(Rsym_List syms)
{
    for (uint32_t i = 0; i < syms.count; ++i) print_rotmat3d(syms.list[i]);
}

// Prints a 3D rotation matrix under its element names.
void print_rotmat3d(R_Mat3D R)
{
    std::printf("         R11         R12         R13         \n"
                "         R21         R22         R23         \n"
                "         R31         R32         R33\n");
    print_rotation_rows(R.R11, R.R12, R.R13, R.R21, R.R22, R.R23, R.R31, R.R32, R.R33);
    std::printf("\n");
}

// Prints a 3D rigid transform: the rotation, then the translation.
void print_transmat3d(RT_Mat3D M)
{
    std::printf("         R11         R12         R13         \n"
                "         R21         R22         R23         \n"
                "         R31         R32         R33         \n"
                "         Tx          Ty          Tz\n");
    print_rotation_rows(M.R11, M.R12, M.R13, M.R21, M.R22, M.R23, M.R31, M.R32, M.R33);
    std::printf("%15.8f%15.8f%15.8f\n\n", M.Tx, M.Ty, M.Tz);
}

// The 2D transform has no printed form.
void print_transmat2d() {}
