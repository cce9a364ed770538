// The tree use case as a compact listing, for the tree route, which writes it out as it is.
#pragma once

#include <string>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "server/internal/fs/listing.h"
#include "server/internal/usecase/service.h"

namespace velnor::usecase {

// Service::ListTree's entries, order and errors without a record per entry; the directory is
// watched from now on.
base::Result<fs::EntryList> ListTreeCompact(const Service& svc, const base::Context& ctx,
                                            const std::string& root_id, const std::string& dir);

}  // namespace velnor::usecase
