// The verification memo kept beside the chain file: the blocks already proven to hash right, so
// that a later start hashes only the blocks added since. It is only a cache: a memo that is
// missing, unreadable, cut short, altered or made under another key vouches for nothing, and a
// block whose fields changed no longer matches its entry, so either way it is hashed again.
#pragma once

#include <cstddef>
#include <vector>

#include "blockchain/block.h"
#include "blockchain/chain.h"
#include "common/status.h"

namespace brv {

// In the chain file's directory (the working directory). The key file is owner-only (600).
inline constexpr const char* VerifyMemoFile = ".brimvale_chain.memo";
inline constexpr const char* VerifyMemoKeyFile = ".brimvale_memo.key";

// Adds to `memo` every block the memo file vouches for and returns how many entries it held.
// Takes nothing (returns 0) when BRV_FULL_CHECK is set to anything but "0", when the key file is
// missing or not owner-only, or when the file's keyed digest does not match its contents.
size_t LoadVerifyMemo(HashMemo& memo);

// Replaces the memo file with an entry for each block `memo` knows (a chain's memo knows only
// that chain's blocks), creating the key file first when there is no usable one. The file is
// replaced atomically.
Status SaveVerifyMemo(const HashMemo& memo);

}  // namespace brv
