#include "program/startup.hpp"

int main(int argc, char** argv) { return qf::run(argc, argv); }
