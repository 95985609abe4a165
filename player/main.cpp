/*
 * Hands PlayerMain to Run, which ends the process without returning.
 */
#include "player/tuneplay.h"
#include "progframe/progframe.h"

int main(int argc, char** argv) {
    skq::progframe::Run(skq::player::PlayerMain, argc, argv);
}
