// The peer protocol's wire format, read with bounded memory: a line is scanned, never parsed
// into a whole JSON tree; nesting is capped, and a chain payload is read block by block with each
// block bounded.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/block.h"
#include "common/status.h"

namespace brv {

// Deepest nesting accepted in a line (a block inside a chain payload needs three levels).
constexpr size_t MaxJsonDepth = 32;

struct Message {
  std::string Type;
  std::string Payload;
};

// One wire line: the compact JSON object {"type":...,"payload":...} and a line feed.
std::string EncodeMessage(Message msg);
// A line (without its line end) read back; nothing when it is not a message object. Keys match
// exactly first, else regardless of case; other keys are skipped; memory stays within the size of
// the line plus the payload.
std::optional<Message> DecodeMessage(std::string_view line);

// The payloads that carry blocks.
std::string EncodeBlocks(const std::vector<BlockPtr>& blocks);
Result<std::vector<BlockPtr>> DecodeBlocks(std::string_view payload);

// Why a chain payload stopped being read.
enum class PayloadFault { None, Malformed, TooBig, Refused };

// Reads a chain payload (a JSON array of blocks) one block at a time: each element is bounded by
// `max_block_bytes` of text and `MaxJsonDepth`, decoded alone, and handed to `take` with its
// position; `take` may refuse it (a non-OK Status), which stops the reading. `at` receives the
// position of the element at fault.
PayloadFault ReadBlocks(std::string_view payload, size_t max_block_bytes,
                        const std::function<Status(size_t pos, BlockPtr b)>& take, Status* why,
                        size_t* at);

// One block object (a NEW_BLOCK payload), refused unread when its text exceeds max_bytes.
PayloadFault ReadBlock(std::string_view payload, size_t max_bytes, Block& out);

}  // namespace brv
