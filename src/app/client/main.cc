// Entry point of the collection worker.
#include <grpcpp/grpcpp.h>

#include "proto/service/private/private_client.h"

int main() {
  // Start-up is wired step by step as the worker's modules land.
  return 0;
}
