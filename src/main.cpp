/*
 * Passes the command line to trelvik::cli::Main and exits with its result.
 */
#include "cli/dispatch.hpp"

int main(int argc, char** argv) {
  return trelvik::cli::Main(argc, argv);
}
