#include "prefutil/devrank.h"

int main(int argc, char** argv) {
    return skq::devrank::DevrankMain(argc, argv);
}
