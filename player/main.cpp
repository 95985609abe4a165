#include "player/tuneplay.h"

int main(int argc, char** argv) {
    return skq::player::PlayerMain(argc, argv);
}
