// The node's own requests: the peer list, synchronisation (at start, and when a block shows we
// are behind), and announcements of blocks made here.
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "common/json.h"
#include "common/output.h"
#include "network/node.h"
#include "network/sockets.h"

namespace brv {

// Cuts the text at commas, trims each part and drops the blank ones: " a, ,b" yields "a" and "b".
// Order and repeats are kept here; AddPeer is what turns down a repeat.
std::vector<std::string> ParsePeers(const std::string& peersStr) {
  std::vector<std::string> peers;
  size_t start = 0;
  while (start <= peersStr.size()) {
    size_t comma = peersStr.find(',', start);
    // Without a further comma the part runs to the end, and start then becomes size + 1, which
    // ends the loop. An empty text takes one turn and yields no peer.
    if (comma == std::string::npos) comma = peersStr.size();
    std::string part = peersStr.substr(start, comma - start);
    const char* ws = " \t\n\r\v\f";
    size_t first = part.find_first_not_of(ws);
    if (first != std::string::npos) {
      peers.push_back(part.substr(first, part.find_last_not_of(ws) - first + 1));
    }
    start = comma + 1;
  }
  return peers;
}

// Addresses are compared as text, so two spellings of one host count as two peers.
void Node::AddPeer(const std::string& address) {
  std::lock_guard<std::mutex> lock(mu_);
  if (std::find(peers_.begin(), peers_.end(), address) != peers_.end()) return;
  peers_.push_back(address);
  PrintLine(tag() + " Pair ajouté : " + address);
}

// Returns a copy, so that callers can dial and wait on peers without holding mu_.
std::vector<std::string> Node::Peers() {
  std::lock_guard<std::mutex> lock(mu_);
  return peers_;
}

void Node::SyncWithPeers() {
  // Side by side, under one bound: a slow or silent peer costs its own wait, not the others'.
  const Clock::time_point deadline = Clock::now() + timeouts.replyTotal();
  auto ask = [this, deadline](const std::string& peer) {
    if (Status s = SendToPeer(peer, Message{"GET_BLOCKS", ""}, deadline); !s.ok()) {
      PrintLine(tag() + " Erreur: " + s.message());
    }
  };
  std::vector<std::thread> asking;
  for (const auto& peer : Peers()) {
    PrintLine(tag() + " Synchronisation avec " + peer + "...");
    // std::thread throws std::system_error when no thread can be started; this peer is then asked
    // on the calling thread, and the peers after it wait until that is done.
    try {
      asking.emplace_back([this, ask, peer] {
        if (threadStart) threadStart();
        ask(peer);
      });
    } catch (const std::system_error&) {
      ask(peer);
    }
  }
  // The threads use this Node, so the call returns only once they have ended.
  for (auto& t : asking) t.join();
}

// One runner at a time, steered by two flags under mu_: syncWanted_ records a request,
// syncRunning_ that a runner is serving them. Three calls during one round lead to a single
// further round.
void Node::SyncInBackground() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    syncWanted_ = true;
    if (syncRunning_) return;
    syncRunning_ = true;
  }
  auto run = [this] {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        // The test and the clearing of syncRunning_ share one lock: a request made between them
        // would see a runner about to leave, and be lost.
        if (!syncWanted_) {
          syncRunning_ = false;
          return;
        }
        // Cleared before the round, so that a request made during it brings another.
        syncWanted_ = false;
      }
      SyncWithPeers();
      size_t blocks = 0;
      host_.Read([&](const Blockchain& bc) { blocks = bc.Blocks.size(); });
      PrintLine(tag() + " Synchronisation terminée (" + std::to_string(blocks) + " blocs)");
    }
  };
  // With no runner started the flag must fall again, or later calls would return early for good.
  if (!spawn(run)) {
    std::lock_guard<std::mutex> lock(mu_);
    syncRunning_ = false;
  }
}

void Node::catchUp() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Tested before the time is noted, so that a call without peers does not use up the interval.
    if (peers_.empty()) return;
    const Clock::time_point now = Clock::now();
    if (now - lastCatchUp_ < CatchUpInterval) return;
    lastCatchUp_ = now;
  }
  SyncInBackground();
}

// GET_BLOCKS waits for its reply on the same connection; other types go through TellPeer. A failed
// dial and a time-out come back as an Error, while a reply that is missing, too long, unreadable
// or refused is printed here.
Status Node::SendToPeer(const std::string& peer, const Message& msg, Clock::time_point deadline) {
  if (msg.Type != "GET_BLOCKS") return TellPeer(peer, msg, deadline);
  auto dialed = Dial(peer, ConnectTimeout);
  if (!dialed.ok()) return Error::Wrap("impossible de joindre " + peer, dialed.error());
  PeerConn conn{*dialed, RemoteAddr(*dialed)};
  conn.deadline = deadline;
  send(conn, msg);
  Status result;
  // A whole chain may take a while, so the line limit is the whole reply's.
  LineReader reader(conn.fd, timeouts.reply, timeouts.replyTotal(), deadline, nullptr);
  std::string line;
  std::string unusable;
  switch (reader.Next(line)) {
    case ReadResult::Line: {
      auto reply = DecodeMessage(line);
      // The reply holds its own decoded text, so the raw line is given up before a long chain is
      // handled.
      ReleaseLine(line);
      if (!reply) {
        unusable = "réponse illisible";
      } else if (reply->Type != "BLOCKS") {
        handleMessage(*reply, conn, true);  // what it asks is answered within our bound
        unusable = "réponse inattendue";
      } else if (!handleMessage(*reply, conn, true)) {
        unusable = "chaîne refusée";
      }
      break;
    }
    case ReadResult::TimedOut:
      result = Error("pas de réponse de " + peer + " dans le délai imparti");
      break;
    case ReadResult::TooLong: unusable = "réponse trop longue"; break;
    default: unusable = "connexion fermée sans réponse"; break;
  }
  if (!unusable.empty()) {
    PrintLine(tag() + " Aucune chaîne utilisable reçue de " + peer + " : " + unusable);
  }
  ::close(conn.fd);
  return result;
}

// Sends and closes without reading an answer: success means that the system took all the bytes,
// not that the peer accepted the message.
Status TellPeer(const std::string& peer, const Message& msg, Clock::time_point deadline) {
  auto dialed = Dial(peer, ConnectTimeout);
  if (!dialed.ok()) return Error::Wrap("impossible de joindre " + peer, dialed.error());
  const bool whole = WriteAll(*dialed, EncodeMessage(msg), ConnectTimeout, deadline);
  ::close(*dialed);
  if (!whole) return Error("envoi à " + peer + " interrompu");
  return Status::Ok();
}

// The block is serialised once and the text copied into each task, since a task may outlive this
// call and its reference to the block.
void Node::Announce(const BlockPtr& block) {
  const std::string payload = DumpCompact(BlockToJson(*block));
  const std::string index = std::to_string(block->Index);
  for (const auto& peer : Peers()) {
    auto tell = [this, peer, payload, index] {
      // Taken when the task runs, so a late start does not shorten the time allowed.
      const Status s = TellPeer(peer, Message{"NEW_BLOCK", payload}, Clock::now() + timeouts.reply);
      if (s.ok()) {
        PrintLine(tag() + " Bloc #" + index + " annoncé à " + peer);
      } else {
        PrintLine(tag() + " Annonce du bloc #" + index + " à " + peer + " impossible : " +
                  s.message());
      }
    };
    if (!spawn(tell)) tell();
  }
}

}  // namespace brv
