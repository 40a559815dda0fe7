// The phases of the export's transaction (doc/design.md, "The export's
// transaction", numbers its steps): of each reply file, of each area's group
// of replies, and of each area's visit. Every step checks the phase it runs
// in and moves on through move_to, which checks the move against the table
// below; a move the table lacks is a bug, caught where it happens (the
// checks are on in every build but a Release one, common/check.h).
//
//   ReplyFile (qwk/reply_file.h), one a packet id, held to the run's end:
//     closed   -> taken      take()               locked, its journal open
//     taken    -> settled    settled()            settle() made the journal clear
//     settled  -> prepared   prepare()            read as found, a torn tail cut off
//     prepared -> ready      make_ready()         its packet id block there, its
//                                                 name and its journal's on the disk
//     ready    -> writing    begin_transaction()  step 1: the journal names the file
//     writing  -> marking    begin_marking()      step 3: the replies synced, then the
//                                                 journal's marking record
//     marking  -> ready      end_transaction()    step 5: the transaction committed
//     any      -> closed     release()
//
//   ExportGroup (qwk/export_group.h), one area's replies in the transaction:
//     empty    -> holding    add()                steps 1 and 2: a piece selected
//                                                 under the lock, then written
//     holding  -> holding    add()                a further piece
//     holding  -> marking    mark()               step 4, its reply file marking
//     marking  -> empty      mark()               the marks made and synced, the
//                                                 replies not marked taken out
//     holding  -> empty      take_out(), abandon()  its replies left the file
//
//   AreaVisit (qwk/export.cpp), an area as the run goes through it:
//     scanning -> scanned    scan_area()          read to its end, or to where it
//                                                 ends for this run
//     scanned  -> scanning   commit()             replies left the file: scanned
//                                                 again from there
//     (an area with nothing to scan starts scanned)
//
// The counts beside the phases: a group's marked replies never exceed those
// written, which never exceed those selected; a reply file's whole end never
// passes the end its transaction has reached.
#pragma once

#include <cstddef>

#include "common/check.h"

namespace tobrane {

enum class ReplyPhase { closed, taken, settled, prepared, ready, writing, marking };
enum class GroupPhase { empty, holding, marking };
enum class VisitPhase { scanning, scanned };

template <typename Phase>
struct PhaseMove {
  Phase from;
  Phase to;
};

inline constexpr PhaseMove<ReplyPhase> REPLY_MOVES[] = {
    {ReplyPhase::closed, ReplyPhase::taken},     {ReplyPhase::taken, ReplyPhase::settled},
    {ReplyPhase::settled, ReplyPhase::prepared}, {ReplyPhase::prepared, ReplyPhase::ready},
    {ReplyPhase::ready, ReplyPhase::writing},    {ReplyPhase::writing, ReplyPhase::marking},
    {ReplyPhase::marking, ReplyPhase::ready},
};

inline constexpr PhaseMove<GroupPhase> GROUP_MOVES[] = {
    {GroupPhase::empty, GroupPhase::holding},   {GroupPhase::holding, GroupPhase::holding},
    {GroupPhase::holding, GroupPhase::marking}, {GroupPhase::marking, GroupPhase::empty},
    {GroupPhase::holding, GroupPhase::empty},
};

inline constexpr PhaseMove<VisitPhase> VISIT_MOVES[] = {
    {VisitPhase::scanning, VisitPhase::scanned},
    {VisitPhase::scanned, VisitPhase::scanning},
};

template <typename Phase, std::size_t N>
constexpr bool is_move(const PhaseMove<Phase> (&moves)[N], Phase from, Phase to) {
  for (const PhaseMove<Phase>& move : moves) {
    if (move.from == from && move.to == to) return true;
  }
  return false;
}

// phase becomes to, a move of the table.
template <typename Phase, std::size_t N>
void move_to(const PhaseMove<Phase> (&moves)[N], Phase& phase, Phase to) {
  TOBRANE_CHECK(is_move(moves, phase, to));
  phase = to;
}

}  // namespace tobrane
