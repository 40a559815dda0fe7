/*
 * Models the disk behind the test env's folder as two maps from name to node, one for the names
 * now and one for the names at the folder's last sync. Both maps may share a node, so a content
 * change shows through either, while renames and removals touch only the current map until a
 * folder sync copies it over the other. Each node in turn holds its content now and at its last
 * sync. states() turns the differences between the two into possible folders, whose bytes are
 * copies, so restoring one leaves the model and the other states as they are.
 */
#include "tests/support/power_cut.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "tests/support/test_session.h"

namespace tobrane::test {

namespace {

constexpr std::size_t PAGE = 4096;

// Looks at the folder's own regular files only, not at those in subfolders.
std::map<std::string, std::string> files_in(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file()) files[entry.path().filename().string()] = read_file(entry.path());
  }
  return files;
}

// The file's unsynced writes, some pages kept: its size as written, each
// page that differs taken from the writes or, lost, from the disk, where
// the disk's bytes below cut_below are all that a cut since the sync left.
std::string torn(const std::string& synced, std::size_t cut_below, const std::string& now, std::mt19937& random) {
  // The disk's bytes as they stand if every page is lost: with 8192 bytes synced, a cut to 100 and
  // a regrowth to 5000, the first 100 are the old ones and the other 4900 zeros.
  std::string bytes = synced.substr(0, cut_below);
  bytes.resize(now.size(), '\0');
  std::vector<std::size_t> pages;
  for (std::size_t at = 0; at < now.size(); at += PAGE) {
    const std::size_t length = std::min(PAGE, now.size() - at);
    if (bytes.compare(at, length, now, at, length) != 0) pages.push_back(at);
  }
  // At least one page lost; with several, at least one kept.
  const std::size_t lost = pages.empty() ? 0 : random() % pages.size();
  // For 10000 bytes with all pages differing, the pages start at 0, 4096 and 8192, the last one
  // 1808 bytes long. If lost is 2, page 0 is kept for certain, as (2 + 1) % 3 is 0, and page 1 by
  // a coin toss. A single differing page is lost outright.
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const bool keep = pages.size() > 1 && i != lost && random() % 2 == 0;
    const std::size_t length = std::min(PAGE, now.size() - pages[i]);
    if (keep || (pages.size() > 1 && i == (lost + 1) % pages.size())) {
      bytes.replace(pages[i], length, now, pages[i], length);
    }
  }
  return bytes;
}

}  // namespace

// A file that stays is written over, and only when it differs, not made
// anew: it keeps its file id, as the journal may have recorded it.
void PowerCutState::restore() const {
  const fs::path folder = test::folder();
  // Collected first and removed afterwards, since removing entries while a directory_iterator runs
  // leaves it unspecified whether the iterator notices.
  std::vector<fs::path> gone;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file() && files.count(entry.path().filename().string()) == 0) gone.push_back(entry.path());
  }
  for (const fs::path& path : gone) fs::remove(path);
  for (const auto& [name, bytes] : files) {
    const fs::path path = folder / name;
    if (!fs::exists(path) || bytes.empty()) {
      write_file(path, bytes);
      continue;
    }
    if (read_file(path) == bytes) continue;
    // Not cut to nothing first: some file systems then flush it on close.
    fs::resize_file(path, bytes.size());
    // Opened with in as well as out: out alone would truncate the file.
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) ADD_FAILURE() << "cannot write " << path;
  }
}

PowerCut::PowerCut(TestEnv& env, uint64_t cut_at)
    : env_(env), folder_(fs::absolute(env.folder.empty() ? fs::current_path() : fs::path(env.folder)).lexically_normal()), cut_at_(cut_at) {
  // Content now and content synced start equal, and cut_below at the full size, so no file counts
  // as dirty before its first change.
  for (const auto& [name, bytes] : files_in(folder_)) names_[name] = std::make_shared<Node>(Node{bytes, bytes, bytes.size()});
  durable_ = names_;
  env_.watch = this;
}

// The sync count starts again at 0, so cut_at counts this run's syncs only. by_id_ starts empty,
// since its entries in before point to before's nodes; node_of() and opened() fill it again with
// the copies.
PowerCut::PowerCut(TestEnv& env, uint64_t cut_at, const PowerCut& before)
    : env_(env), folder_(before.folder_), cut_at_(cut_at), renames_(before.renames_) {
  // Copied node for node: a name now and a name on the disk that share a
  // file share it here too.
  std::map<const Node*, NodePtr> copies;
  auto copy = [&copies](const NodePtr& node) {
    NodePtr& made = copies[node.get()];
    if (!made) made = std::make_shared<Node>(*node);
    return made;
  };
  for (const auto& [name, node] : before.names_) names_[name] = copy(node);
  for (const auto& [name, node] : before.durable_) durable_[name] = copy(node);
  env_.watch = this;
}

PowerCut::~PowerCut() {
  // A later PowerCut may have taken over the watch while this one still lives; ending this one
  // must not switch that one off.
  if (env_.watch == this) env_.watch = nullptr;
}

std::string PowerCut::name_of(const std::string& path) const {
  // Paths are compared as text after normalizing, without following symbolic links.
  const fs::path full = fs::absolute(env_.resolve(path)).lexically_normal();
  return full.parent_path() == folder_ ? full.filename().string() : std::string();
}

// Looks by file id first, so an open file keeps its node even when its name has since moved to
// another file. The name serves only for an id not met yet, and the answer is remembered. Null
// means that the file is not recorded, and callers then ignore the change.
PowerCut::Node* PowerCut::node_of(const File& file) {
  FileId id;
  if (!file.id(&id).ok()) return nullptr;
  const auto found = by_id_.find({id.device, id.number});
  if (found != by_id_.end()) return found->second.get();
  const auto named = names_.find(name_of(file.path()));
  if (named == names_.end()) return nullptr;
  by_id_[{id.device, id.number}] = named->second;
  return named->second.get();
}

bool PowerCut::allow(Change change) {
  if (cut_) return false;
  if (change != Change::sync && change != Change::sync_folder) return true;
  // With cut_at 3, syncs 1 and 2 pass and the third sets cut_ and is refused, though it is
  // counted. The count is at least 1 here, so a cut_at of 0 never matches.
  cut_ = ++syncs_ == cut_at_;
  return !cut_;
}

void PowerCut::opened(const File& file, bool may_create) {
  FileId id;
  const std::string name = name_of(file.path());
  if (cut_ || name.empty() || !file.id(&id).ok()) return;
  auto named = names_.find(name);
  if (named == names_.end()) {
    // A file that is neither recorded nor possibly created by this open stays out of names_, so
    // matches_folder() reports it.
    if (!may_create) return;
    named = names_.emplace(name, std::make_shared<Node>()).first;
  }
  // Assigned rather than inserted: the system may give a removed file's id to a new file, and the
  // stale node must then be replaced.
  by_id_[{id.device, id.number}] = named->second;
}

void PowerCut::wrote(const File& file, uint64_t offset, const ConstBuffer* parts, std::size_t count) {
  Node* node = node_of(file);
  if (node == nullptr) return;
  for (std::size_t i = 0; i < count; ++i) {
    const auto at = static_cast<std::size_t>(offset);
    // A write that starts past the end leaves a gap of zeros: 5 bytes at offset 15 of a 10-byte
    // file make it 20 bytes long, with zeros at 10 to 14.
    if (node->now.size() < at + parts[i].size) node->now.resize(at + parts[i].size, '\0');
    if (parts[i].size > 0) std::memcpy(node->now.data() + at, parts[i].data, parts[i].size);
    offset += parts[i].size;
  }
}

void PowerCut::truncated(const File& file, uint64_t size) {
  Node* node = node_of(file);
  if (node == nullptr) return;
  node->now.resize(static_cast<std::size_t>(size), '\0');
  // Only ever lowered here: growing the file again does not bring back the disk's bytes that the
  // cut took away.
  node->cut_below = std::min(node->cut_below, node->now.size());
}

void PowerCut::synced(const File& file) {
  if (Node* node = node_of(file)) {
    node->synced = node->now;
    node->cut_below = node->now.size();
  }
}

void PowerCut::renamed(const std::string& from, const std::string& to) {
  const std::string old_name = name_of(from);
  const std::string new_name = name_of(to);
  const auto found = names_.find(old_name);
  if (found == names_.end() || new_name.empty()) return;
  // The node moves with its name, unsynced writes included. A file replaced under the new name
  // lives on through durable_ if the disk still had it, so that a lost rename can bring it back.
  names_[new_name] = found->second;
  names_.erase(old_name);
  renames_.emplace_back(old_name, new_name);
}

void PowerCut::removed(const std::string& path) { names_.erase(name_of(path)); }

void PowerCut::folder_synced(const std::string& path) {
  // The path is that of an entry in the folder, as its parent is what gets compared.
  if (fs::absolute(env_.resolve(path)).lexically_normal().parent_path() != folder_) return;
  // Makes the names durable, not the contents: a file's unsynced writes can still be lost under
  // its durable name.
  durable_ = names_;
  renames_.clear();
}

std::vector<PowerCutState> PowerCut::states(uint32_t seed, std::size_t samples, unsigned max_all_bits) const {
  // The files with unsynced writes, and the names that differ from the
  // disk's, a renamed file's two names as one.
  std::vector<Node*> dirty;
  std::set<Node*> seen;
  // Both maps are searched, as a file removed or replaced since the folder's sync is found only in
  // durable_, yet may come back with its own writes kept or lost. seen keeps a node with two names
  // from being counted twice.
  for (const auto* names : {&names_, &durable_}) {
    for (const auto& [name, node] : *names) {
      if (seen.insert(node.get()).second && node->synced != node->now) dirty.push_back(node.get());
    }
  }
  std::vector<std::vector<std::string>> units;
  std::set<std::string> all_names;
  for (const auto* names : {&names_, &durable_}) {
    for (const auto& entry : *names) all_names.insert(entry.first);
  }
  auto unit_of = [&](const std::string& name) -> std::vector<std::string>* {
    for (auto& unit : units) {
      if (std::find(unit.begin(), unit.end(), name) != unit.end()) return &unit;
    }
    return nullptr;
  };
  for (const std::string& name : all_names) {
    const auto now = names_.find(name);
    const auto then = durable_.find(name);
    // A name differs if just one of the maps has it, or if both have it but for different files.
    const bool differs = (now == names_.end()) != (then == durable_.end()) ||
                         (now != names_.end() && then != durable_.end() && now->second != then->second);
    if (differs) units.push_back({name});
  }
  for (const auto& [from, to] : renames_) {
    std::vector<std::string>* a = unit_of(from);
    std::vector<std::string>* b = unit_of(to);
    // A temporary name made and renamed away between two folder syncs is in neither map and so has
    // no unit; the target name then stands alone.
    if (a == nullptr || b == nullptr || a == b) continue;
    a->insert(a->end(), b->begin(), b->end());
    // The erase may shift the units, which makes a and b stale, so both are looked up afresh for
    // each rename.
    units.erase(units.begin() + (b - units.data()));
  }

  const std::size_t bits = dirty.size() + units.size();
  // keep holds one flag per dirty file, then one per unit of names. With one of each, "10" means
  // the writes kept and the name change lost. Names are settled first, starting from the current
  // ones and putting lost units back as on the disk; each name then gets the content of the node
  // chosen for it.
  auto make = [&](const std::vector<bool>& keep, const std::map<Node*, std::string>& torn_files) {
    PowerCutState state;
    for (const bool k : keep) state.name += k ? '1' : '0';
    std::map<std::string, Node*> chosen;
    for (const auto& [name, node] : names_) chosen[name] = node.get();
    for (std::size_t u = 0; u < units.size(); ++u) {
      if (keep[dirty.size() + u]) continue;
      for (const std::string& name : units[u]) {
        const auto then = durable_.find(name);
        if (then == durable_.end()) {
          chosen.erase(name);
        } else {
          chosen[name] = then->second.get();
        }
      }
    }
    for (const auto& [name, node] : chosen) {
      const auto d = std::find(dirty.begin(), dirty.end(), node);
      const bool kept = d == dirty.end() || keep[static_cast<std::size_t>(d - dirty.begin())];
      const auto t = torn_files.find(node);
      // Torn bytes take precedence over the flag, which is why the torn states below can pass all
      // flags as true.
      state.files[name] = t != torn_files.end() ? t->second : kept ? node->now : node->synced;
    }
    for (const auto& [node, bytes] : torn_files) {
      for (const auto& [name, n] : chosen) {
        if (n == node) state.name += " torn " + name;
      }
    }
    return state;
  };

  std::vector<PowerCutState> states;
  std::mt19937 random(seed);
  if (bits <= max_all_bits) {
    // With 2 bits there are 4 states: mask 0 loses everything, mask 2 gives "01", and mask 3 keeps
    // everything. With nothing unsynced, the single state is the folder as it is now.
    for (uint64_t mask = 0; mask < (uint64_t{1} << bits); ++mask) {
      std::vector<bool> keep(bits);
      for (std::size_t b = 0; b < bits; ++b) keep[b] = (mask >> b & 1) != 0;
      states.push_back(make(keep, {}));
    }
  } else {
    states.push_back(make(std::vector<bool>(bits, true), {}));
    states.push_back(make(std::vector<bool>(bits, false), {}));
    for (std::size_t s = 0; s < samples; ++s) {
      std::vector<bool> keep(bits);
      for (std::size_t b = 0; b < bits; ++b) keep[b] = random() % 2 == 0;
      states.push_back(make(keep, {}));
    }
  }
  std::map<Node*, std::string> all_torn;
  for (Node* node : dirty) {
    // Drawn from the same generator as the samples, so the pages torn depend on both seed and
    // samples. The bytes are stored to appear again in the state with all files torn.
    const std::string bytes = torn(node->synced, node->cut_below, node->now, random);
    all_torn[node] = bytes;
    states.push_back(make(std::vector<bool>(bits, true), {{node, bytes}}));
  }
  if (dirty.size() > 1) states.push_back(make(std::vector<bool>(bits, true), all_torn));
  return states;
}

::testing::AssertionResult PowerCut::matches_folder() const {
  const std::map<std::string, std::string> files = files_in(folder_);
  for (const auto& [name, bytes] : files) {
    const auto found = names_.find(name);
    if (found == names_.end()) return ::testing::AssertionFailure() << name << " was made unseen";
    if (found->second->now != bytes) return ::testing::AssertionFailure() << name << " was changed unseen";
  }
  // Every file found has a recorded name by now, so a different count can only mean recorded names
  // with no file.
  if (files.size() != names_.size()) return ::testing::AssertionFailure() << "a file was removed unseen";
  return ::testing::AssertionSuccess();
}

void SyncNames::synced(const File& file) {
  // Noted wherever the file lies, whereas the base class passes over files outside the folder.
  names_.push_back(fs::path(file.path()).filename().string());
  PowerCut::synced(file);
}

void SyncNames::folder_synced(const std::string& path) {
  names_.push_back("<folder>");
  PowerCut::folder_synced(path);
}

std::vector<TracedSync> traced_syncs(const std::string& trace, const fs::path& folder) {
  // strace -y prints resolved paths, so the folder's symbolic links must be resolved for the
  // comparison to match.
  const std::string folder_path = fs::canonical(folder).string();
  std::vector<TracedSync> syncs;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    TracedSync sync;
    sync.line = line;
    const std::size_t open = line.find('<');
    const std::size_t close = line.find(">)");
    if (open != std::string::npos && close != std::string::npos && open < close) {
      const std::string path = line.substr(open + 1, close - open - 1);
      sync.name = path == folder_path ? "<folder>" : fs::path(path).filename().string();
      // Searched from the closing bracket on, so that only the call's own result counts: ") = -1
      // EIO" leaves succeeded false.
      sync.succeeded = line.find(") = 0", close) != std::string::npos;
    }
    syncs.push_back(std::move(sync));
  }
  return syncs;
}

}  // namespace tobrane::test
