// A Modbus TCP unit in the test's own process, behind the byte stream a link
// writes its frames to: each request frame is answered at once from a
// ScriptedUnit's registers and bits (a write with its echo), unless the
// script says to let it go unanswered. Its descriptor is an eventfd that is
// readable while reply bytes wait, so the link's wait sees a reply as it
// sees one on a socket.
//
// The link uses the stream on one thread; the script and what the unit has
// seen may be used from any other.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "host/modbus_pdu.h"
#include "runner/link/byte_stream.h"
#include "tests/support/fake_host.h"

using namespace vedahost;

class FakeByteStream : public ByteStream {
 public:
  // One request frame as the unit read it off the stream.
  struct Seen {
    int unit = 0;  // the MBAP unit id
    ModbusRequest request;
  };

  explicit FakeByteStream(ScriptedUnit unit = {});
  ~FakeByteStream() override;
  FakeByteStream(const FakeByteStream&) = delete;
  FakeByteStream& operator=(const FakeByteStream&) = delete;

  // The script. The next `count` requests go unanswered.
  void DropNext(int count);
  // After `answered` more answered requests, no request is answered again.
  void FallSilentAfter(int answered);
  // Writes are answered with this exception code instead of their echo; 0:
  // the echo again.
  void RefuseWritesWith(std::uint8_t exception);

  // What the unit has seen, in order.
  std::vector<Seen> Requests() const;
  // Waits until `count` requests have been seen or `limit` has passed; true
  // when they have.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds limit) const;
  // How often the stream was opened.
  int Opens() const;

  std::string Open(const Waiter& waiter, int timeout_ms) override;
  void Close() override;
  int Descriptor() const override;
  Io Write(const std::uint8_t* data, std::size_t size, std::size_t& count, int& error) override;
  Io Read(std::uint8_t* into, std::size_t capacity, std::size_t& count, int& error) override;
  void DiscardBuffered() override {}
  std::string ReadFailure(Io io, int error) const override;
  bool LostWithFailedRead() const override { return true; }

 private:
  // Takes every whole frame off `received_` and queues its reply. Under mutex_.
  void AnswerFrames();
  // Whether the request just seen is answered, by the script. Under mutex_.
  bool Answers();
  std::vector<std::uint8_t> ReplyPdu(const ModbusRequest& request) const;

  const ScriptedUnit unit_;
  mutable std::mutex mutex_;
  mutable std::condition_variable seen_changed_;
  int event_fd_ = -1;                   // -1: closed
  std::vector<std::uint8_t> received_;  // written by the link, not yet a whole frame
  std::vector<std::uint8_t> replies_;   // for the link to read
  std::vector<Seen> seen_;
  int opens_ = 0;
  int drops_left_ = 0;
  int answers_left_ = -1;  // -1: no limit
  std::uint8_t write_exception_ = 0;
};
