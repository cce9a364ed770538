// The routes of configuration export and import.
#pragma once

#include <vector>

#include "lib/net/http.h"
#include "server/internal/api/http/route.h"

namespace velnor::api {

class AppContext;
struct TransferServices;

class TransferRoutes {
 public:
  explicit TransferRoutes(AppDeps deps) : deps_(deps) {}
  // This must outlive them.
  std::vector<Route> Routes();

 private:
  // POST /api/config/export: the archive of the categories asked for.
  void HandleConfigExport(net::Request& req, net::Response& resp);
  // POST /api/config/import: applies the chosen categories of an archive.
  void HandleConfigImport(net::Request& req, net::Response& resp);
  // What a transfer reads and writes of the running service.
  TransferServices ConfigTransferServices();

  const AppDeps deps_;
};

}  // namespace velnor::api
