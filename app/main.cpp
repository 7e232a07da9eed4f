/*
 * Hands the arguments to EntryPoint::run and returns its exit code.
 */
#include "EntryPoint.h"

int main(int argc, char **argv)
{
    return EntryPoint::run(argc, argv);
}
