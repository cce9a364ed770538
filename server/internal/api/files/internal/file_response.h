// The reply of a text file read, written straight out: the content (up to a megabyte of text
// per chunk) is quoted into the reply once, not copied into a JSON value first.
#pragma once

#include "lib/net/http.h"
#include "server/internal/fs/read.h"

namespace velnor::api {

// Status 200 and the body RespondJSON gives for {"file": fs::ToJson(file)}, byte for byte.
void RespondFileRead(net::Response& resp, fs::ReadResult file);

}  // namespace velnor::api
