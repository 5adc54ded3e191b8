// Process entry: hands the unchanged arguments to the service wrapper.
#include "core/edge.h"

int main(int argc, char* argv[]) { return SCM_Start(&edge_service, argc, argv) != 0 ? 1 : 0; }
