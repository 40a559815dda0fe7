#include "app/entry.h"

int main(int argc, char** argv) { return tobrane::run_tobrane(argc, argv); }
