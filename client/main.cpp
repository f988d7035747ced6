/*
 * Passes the arguments to client_main and returns its result as exit status.
 */
#include "client/cli.h"

int main(int argc, char** argv) { return brenlo::client::client_main(argc, argv); }
