/*
 * Hands DevrankMain to Run, which ends the process without returning.
 */
#include "prefutil/devrank.h"
#include "progframe/progframe.h"

int main(int argc, char** argv) {
    skq::progframe::Run(skq::devrank::DevrankMain, argc, argv);
}
