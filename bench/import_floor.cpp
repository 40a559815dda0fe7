// The floor of the import: what an import of MESSAGES.DAT cannot leave out,
// with none of its own work. It reads the packet in 64 KiB pieces (or from a
// mapping of it), decodes each body's line ends into a group of the import's
// bounds (1 MiB, 512 messages, a conference's run) behind room for the
// message's heads, and writes each group as a commit does: its frames in one
// write where the last group ended, its index records, a link and a base
// header. The writes are made inline, or by a second thread while the next
// group fills (the two threads waiting for each other on a condition
// variable, or spinning), which measures what an import whose commits ran on
// a thread of their own could gain. Time it as a whole process beside cp.
//
//   import_floor DIR inline|thread|spin [map]
//
// It writes DIR/floor/CONFERENCE.sqd and .sqi afresh; the bytes are not
// Squish areas.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "msgbase/append_batch.h"
#include "msgbase/session.h"
#include "qwk/fields.h"
#include "qwk/layout.h"

namespace {

using namespace tobrane;

constexpr std::size_t PIECE = 64 * 1024;

[[noreturn]] void fail(const std::string& what) {
  std::perror(what.c_str());
  std::exit(1);
}

void write_at(int fd, const void* bytes, std::size_t size, uint64_t at) {
  if (pwrite(fd, bytes, size, static_cast<off_t>(at)) != static_cast<ssize_t>(size)) fail("pwrite");
}

// One conference's pair of files and where their next bytes go.
struct Area {
  uint16_t conference = 0;
  int data = -1;
  int index = -1;
  uint64_t data_end = squish::BASE_HEADER_SIZE;
  uint64_t index_end = 0;
};

struct Group {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(GROUP_MAX_BYTES);
  std::vector<uint8_t> records;
  std::size_t size = 0;
  std::size_t count = 0;
  Area* area = nullptr;
};

// The writes of a commit, in its order.
void write_group(Group& group) {
  Area& area = *group.area;
  group.records.assign(group.count * squish::INDEX_RECORD_SIZE, 1);
  write_at(area.data, group.bytes.data(), group.size, area.data_end);
  write_at(area.index, group.records.data(), group.records.size(), area.index_end);
  const uint8_t link[4] = {1, 2, 3, 4};
  // The old last frame's link lies somewhere behind the new frames.
  if (area.index_end > 0) write_at(area.data, link, sizeof link, area.data_end - sizeof link);
  const std::vector<uint8_t> base(squish::BASE_HEADER_SIZE, 0);
  write_at(area.data, base.data(), base.size(), 0);
  area.data_end += group.size;
  area.index_end += group.records.size();
}

// The packet read in pieces, or mapped whole.
class Packet {
 public:
  Packet(const std::string& path, bool map) : fd_(open(path.c_str(), O_RDONLY)) {
    if (fd_ < 0) fail(path);
    struct stat st {};
    if (fstat(fd_, &st) != 0) fail(path);
    if (map && st.st_size > 0) {
      map_size_ = static_cast<std::size_t>(st.st_size);
      void* at = mmap(nullptr, map_size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd_, 0);
      if (at == MAP_FAILED) fail("mmap");
      map_ = static_cast<const uint8_t*>(at);
      end_ = map_size_;
    } else {
      buffer_.resize(PIECE);
    }
  }
  ~Packet() {
    if (map_ != nullptr) munmap(const_cast<uint8_t*>(map_), map_size_);
    close(fd_);
  }
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;

  // Up to size bytes into to, decoded or copied; how many came.
  std::size_t take(uint8_t* to, std::size_t size, bool decode) {
    std::size_t got = 0;
    while (got < size) {
      if (at_ == end_ && !fill()) break;
      const std::size_t n = std::min(size - got, end_ - at_);
      const uint8_t* from = (map_ != nullptr ? map_ : buffer_.data()) + at_;
      if (decode) {
        decode_line_ends(from, to + got, n);
      } else {
        std::memcpy(to + got, from, n);
      }
      at_ += n;
      got += n;
    }
    return got;
  }

 private:
  bool fill() {
    if (map_ != nullptr) return false;
    const ssize_t n = read(fd_, buffer_.data(), buffer_.size());
    if (n < 0) fail("read");
    at_ = 0;
    end_ = static_cast<std::size_t>(n);
    return n > 0;
  }

  int fd_;
  const uint8_t* map_ = nullptr;
  std::size_t map_size_ = 0;
  std::vector<uint8_t> buffer_;
  std::size_t at_ = 0;
  std::size_t end_ = 0;
};

// A second thread that writes the groups it is given, one at a time.
class Writer {
 public:
  explicit Writer(bool spin) : spin_(spin), thread_([this] { run(); }) {}
  ~Writer() {
    wait_idle();
    {
      std::lock_guard lock(mutex_);
      done_.store(true);
    }
    wake_.notify_one();
    thread_.join();
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Waits until the group given before is written, then hands this one over.
  void give(Group* group) {
    wait_idle();
    std::lock_guard lock(mutex_);
    job_.store(group, std::memory_order_release);
    wake_.notify_one();
  }

  // Waits until the group given last is written.
  void wait_idle() {
    if (spin_) {
      while (job_.load(std::memory_order_acquire) != nullptr) {
      }
      return;
    }
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return job_.load() == nullptr; });
  }

 private:
  void run() {
    for (;;) {
      Group* group = job_.load(std::memory_order_acquire);
      if (group == nullptr && !spin_) {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return job_.load() != nullptr || done_.load(); });
        group = job_.load();
      }
      if (group != nullptr) {
        write_group(*group);
        std::lock_guard lock(mutex_);
        job_.store(nullptr, std::memory_order_release);
        idle_.notify_one();
      } else if (done_.load()) {
        return;
      }
    }
  }

  const bool spin_;
  std::atomic<Group*> job_{nullptr};
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::thread thread_;
};

// The areas of the run, by conference, made afresh in folder.
class Areas {
 public:
  explicit Areas(std::string folder) : folder_(std::move(folder)) { std::filesystem::create_directories(folder_); }
  ~Areas() {
    for (const auto& area : areas_) {
      close(area->data);
      close(area->index);
    }
  }
  Areas(const Areas&) = delete;
  Areas& operator=(const Areas&) = delete;

  Area* of(uint16_t conference) {
    for (const auto& area : areas_) {
      if (area->conference == conference) return area.get();
    }
    auto area = std::make_unique<Area>();
    area->conference = conference;
    const std::string base = folder_ + "/" + std::to_string(conference);
    area->data = open((base + ".sqd").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    area->index = open((base + ".sqi").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (area->data < 0 || area->index < 0) fail(base);
    areas_.push_back(std::move(area));
    return areas_.back().get();
  }

 private:
  std::string folder_;
  std::vector<std::unique_ptr<Area>> areas_;
};

// Reads every message into groups and has each written; returns the groups.
std::size_t import_floor(Packet& packet, Areas& areas, Writer* writer) {
  Group groups[2];
  Group* group = &groups[0];
  std::size_t written = 0;
  const auto commit = [&]() {
    if (group->count == 0) return;
    ++written;
    if (writer == nullptr) {
      write_group(*group);
    } else {
      writer->give(group);
      group = group == &groups[0] ? &groups[1] : &groups[0];  // written before give() returned
    }
    group->size = 0;
    group->count = 0;
  };
  QwkHeader header;
  if (packet.take(header.block.data(), QWK_BLOCK_SIZE, false) != QWK_BLOCK_SIZE) return 0;
  while (packet.take(header.block.data(), QWK_BLOCK_SIZE, false) == QWK_BLOCK_SIZE) {
    const uint8_t* field = header.field(qwk_field::BLOCKS);
    const long blocks = parse_qwk_number(
        std::string_view(reinterpret_cast<const char*>(field), trimmed_length(field, qwk_field::BLOCKS.width)));
    if (blocks < 2) continue;
    const std::size_t want = static_cast<std::size_t>(blocks - 1) * QWK_BLOCK_SIZE;
    Area* area = areas.of(header.conference());
    if (group->count > 0 && (group->area != area || group->count >= GROUP_MAX_MESSAGES ||
                             group->size + squish::FRAME_AND_HEADER + want > GROUP_MAX_BYTES)) {
      commit();
    }
    if (group->bytes.size() < squish::FRAME_AND_HEADER + want) group->bytes.resize(squish::FRAME_AND_HEADER + want);
    group->area = area;
    group->size += squish::FRAME_AND_HEADER;
    group->size += packet.take(group->bytes.data() + group->size, want, true);
    ++group->count;
  }
  commit();
  if (writer != nullptr) writer->wait_idle();  // the groups end here
  return written;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[2] : "";
  if ((argc != 3 && argc != 4) || (mode != "inline" && mode != "thread" && mode != "spin") ||
      (argc == 4 && std::string(argv[3]) != "map")) {
    std::fprintf(stderr, "usage: import_floor DIR inline|thread|spin [map]\n");
    return 2;
  }
  const std::string dir = argv[1];
  Packet packet(dir + "/MESSAGES.DAT", argc == 4);
  Areas areas(dir + "/floor");
  std::size_t groups = 0;
  if (mode == "inline") {
    groups = import_floor(packet, areas, nullptr);
  } else {
    Writer writer(mode == "spin");
    groups = import_floor(packet, areas, &writer);
  }
  std::printf("%zu groups\n", groups);
  return 0;
}
