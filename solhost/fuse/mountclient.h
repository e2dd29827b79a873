// The user side of mount requests (mount -F nfs, umount of such a mount): one request to the
// kernel host of root ("" in an emulated host) through the solhost_mount module, loaded on
// first use. 0, or the Linux errno value with *err saying why.
#pragma once

#include <string>

#include "solhost/fuse/mountproto.h"

int smnt_request(const std::string &root, solhost_mountreq &req, std::string *err);
