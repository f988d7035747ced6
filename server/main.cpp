// The coordination server of brenlo.
#include "server/service/cli.h"

int main(int argc, char** argv) { return brenlo::server::server_main(argc, argv); }
