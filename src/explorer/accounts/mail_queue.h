// Sends the verification mails recorded with the accounts (User::MailToken), so that a crash
// between a registration's answer and its mail loses nothing: every pending mail at start, each
// new one as soon as it is recorded, a failed one again later with a growing delay.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/status.h"
#include "db/records.h"

namespace brv {

class MailQueue {
 public:
  // Delivers one verification mail (SendVerification in the program, a stand-in in tests).
  using Sender = std::function<Status(const std::string& to, const std::string& pseudo,
                                      const std::string& token)>;

  // Starts the threads; the first look at the store takes every pending mail, due or not.
  // `giveUpAfter`: a mail whose account is older than this is dropped (its link has expired).
  MailQueue(Sender send, std::chrono::milliseconds giveUpAfter, size_t senders = 3);
  ~MailQueue();
  MailQueue(const MailQueue&) = delete;
  MailQueue& operator=(const MailQueue&) = delete;

  // A mail was just recorded: look at the store now rather than at the next round.
  void Wake();

  // The delay before the attempt that follows `failures` failed ones: 30 s, doubling, at most 1 h.
  static std::chrono::milliseconds Backoff(int64_t failures);

 private:
  void scan();
  void send();
  void deliver(const User& u);

  Sender send_;
  std::chrono::milliseconds giveUpAfter_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool woken_ = false;
  std::deque<User> queue_;
  std::set<ObjectId> taken_;  // queued or being sent: never twice at once
  std::vector<std::thread> threads_;
};

}  // namespace brv
