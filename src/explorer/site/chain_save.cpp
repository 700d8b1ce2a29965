#include "explorer/site/chain_save.h"

namespace brv {

ChainSaveQueue::Ticket ChainSaveQueue::Take(const Blockchain& bc) {
  return {bc, nextTurn_.fetch_add(1) + 1};
}

Status ChainSaveQueue::Save(const Ticket& ticket) {
  std::lock_guard<std::mutex> lock(saveMu_);
  if (ticket.turn < lastSaved_) return Status::Ok();  // a newer chain is already on disk
  lastSaved_ = ticket.turn;
  return ticket.snapshot.Save();
}

}  // namespace brv
