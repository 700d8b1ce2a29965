#include "explorer/accounts/mail_queue.h"

#include <algorithm>

#include "common/output.h"
#include "db/store.h"

namespace brv {
namespace {

// Mails taken from the store per look; the rest come at the next one.
constexpr int64_t kBatch = 50;
// How often the store is looked at when nothing wakes the queue (failed mails falling due).
constexpr std::chrono::seconds kRound{10};

}  // namespace

MailQueue::MailQueue(Sender send, std::chrono::milliseconds giveUpAfter, size_t senders)
    : send_(std::move(send)), giveUpAfter_(giveUpAfter) {
  threads_.emplace_back([this] { scan(); });
  for (size_t i = 0; i < std::max<size_t>(senders, 1); ++i) {
    threads_.emplace_back([this] { this->send(); });
  }
}

MailQueue::~MailQueue() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void MailQueue::Wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

std::chrono::milliseconds MailQueue::Backoff(int64_t failures) {
  constexpr std::chrono::milliseconds first = std::chrono::seconds(30), most = std::chrono::hours(1);
  auto delay = first;
  for (int64_t i = 1; i < failures && delay < most; ++i) delay *= 2;
  return std::min(delay, most);
}

void MailQueue::scan() {
  // The first look takes every pending mail: the delays were counted by a process that is gone.
  bool first = true;
  std::unique_lock lock(mu_);
  while (!stop_) {
    woken_ = false;
    lock.unlock();
    Time due = first ? NowMillis() + std::chrono::hours(24 * 366) : NowMillis();
    auto pending = GetStore()->GetPendingMails(due, kBatch);
    lock.lock();
    if (pending.ok()) {
      first = false;
      for (User& u : *pending) {
        if (taken_.insert(u.ID).second) queue_.push_back(std::move(u));
      }
      cv_.notify_all();
    }
    cv_.wait_for(lock, kRound, [this] { return stop_ || woken_; });
  }
}

void MailQueue::send() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    User u = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    deliver(u);
    lock.lock();
    taken_.erase(u.ID);
  }
}

void MailQueue::deliver(const User& queued) {
  auto store = GetStore();
  // Read again: a look at the store made while an earlier attempt finished may be stale.
  auto fresh = store->GetUserByID(queued.ID);
  if (!fresh.ok()) return;
  const User& u = *fresh;
  if (u.Verified || u.MailToken.empty() || u.MailToken != queued.MailToken ||
      u.MailAttempts != queued.MailAttempts) {
    return;
  }
  if (NowMillis() - u.CreatedAt > giveUpAfter_) {
    PrintLine("[Email] Envoi abandonné, lien de vérification expiré : " + u.Email);
    (void)store->RecordMailAttempt(u.ID, u.MailToken, true, u.MailAttempts, u.MailNextAt);
    return;
  }
  Status st = send_(u.Email, u.Pseudo, u.MailToken);
  if (st.ok()) {
    // Should this record fail, the mail goes out once more: better twice than never.
    (void)store->RecordMailAttempt(u.ID, u.MailToken, true, u.MailAttempts, u.MailNextAt);
    return;
  }
  PrintLine("[Email] Erreur envoi vérification: " + st.message());
  const int64_t failures = u.MailAttempts + 1;
  (void)store->RecordMailAttempt(u.ID, u.MailToken, false, failures,
                                 NowMillis() + Backoff(failures));
}

}  // namespace brv
