// gateway/client_pool.h: the client-library objects the gateway's handlers
// queue requests through, kept between requests.
//
// Each object keeps its queue connection after a call (on a PostgreSQL
// queue), so a POST reuses a connection a former POST made instead of
// opening one: a new PostgreSQL connection is a new server process and
// costs more than all of a request's statements.
//
// Threads: safe from any thread. An object lent is used by its borrower
// alone until the Lease ends; at most as many exist as POSTs ran at once.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "client/ctamsek.h"

namespace quorlin::gateway {

class ClientPool {
 public:
  // One object, the caller's until it is destroyed; then back in the pool.
  class Lease {
   public:
    Lease(ClientPool& pool, std::unique_ptr<client::CTamsek> client) : pool_(pool), client_(std::move(client)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { pool_.giveBack(std::move(client_)); }
    client::CTamsek& operator*() const { return *client_; }
    client::CTamsek* operator->() const { return client_.get(); }

   private:
    ClientPool& pool_;
    std::unique_ptr<client::CTamsek> client_;
  };

  // A kept object when one is free, else a new one. Never fails but for memory.
  Lease lend() {
    std::unique_ptr<client::CTamsek> client;
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        client = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!client) client = std::make_unique<client::CTamsek>();
    return Lease(*this, std::move(client));
  }

 private:
  void giveBack(std::unique_ptr<client::CTamsek> client) {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(client));
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<client::CTamsek>> free_;
};

}  // namespace quorlin::gateway
