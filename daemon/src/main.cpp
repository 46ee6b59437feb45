#include "korvid/daemon/server.h"

int main(int argc, char** argv) { return korvid::daemon::runDaemon(argc, argv); }
