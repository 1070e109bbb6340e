/*
 * Passes the arguments to RunClient and exits with its result.
 */
#include "app/Startup.h"

int main(int argc, char** argv) { return zorvanesse::app::RunClient(argc, argv); }
