/*
 * Exercises the slot state machine in memory, with no processes and no clock: times are plain
 * numbers handed to slot_apply and slot_due. A table of walks runs event sequences from a given
 * state and checks only where they end. The remaining tests cover what the table leaves out: names
 * and power, the two time limits at their exact edges, and the fields slot_apply keeps beside the
 * state.
 */
#include "tools/server/slot_state.h"

#include <gtest/gtest.h>

#include <vector>

namespace tav {
namespace {

using S = SlotState;
using E = SlotEvent;

// One row of the table: events are applied in order starting at from, and what is printed when the
// end state is not to.
struct Walk {
  const char *what;
  S from;
  std::vector<E> events;
  S to;
};

// What the operator saw go wrong, each as the events the server gets.
const Walk WALKS[] = {
    {"off stays off through any silence", S::Card, {E::SimOff, E::Silence, E::LinkClosed}, S::Off},
    {"switched off, daemon restarted: its reset powers the slot",
     S::Card,
     {E::SimOff, E::BoardRestart, E::Atr},
     S::Card},
    {"a late answer to the server's command after a power-off report",
     S::Card,
     {E::SimOff, E::CardData},
     S::Off},
    {"keepalives after a power-off report mean powered again", S::Off, {E::Keepalive}, S::Card},
    {"card bytes after a power-off were read before it", S::Off, {E::CardData}, S::Off},
    {"a reset that finds no card", S::Card, {E::ResetSent, E::Keepalive, E::NoAtr}, S::NoCard},
    {"a reset answered", S::NoCard, {E::ResetSent, E::Atr}, S::Card},
    {"a powered card gone quiet is lost", S::Card, {E::Silence}, S::Lost},
    {"a slot without a card is never lost for silence", S::NoCard, {E::Silence}, S::NoCard},
    {"a lost slot that answers a query is alive, without a card",
     S::Lost,
     {E::StateReply},
     S::Silent},
    {"held off by the server keeps its keepalives",
     S::Card,
     {E::PowerOffDone, E::Keepalive},
     S::HeldOff},
    {"the server's power-on leaves the card in reset", S::HeldOff, {E::PowerOnDone}, S::NoCard},
    {"the server's power-on after an off on the board",
     S::HeldOff,
     {E::SimOff, E::PowerOnDone},
     S::NoCard},
    {"a slot first heard by its keepalive has a card", S::Silent, {E::Keepalive}, S::Card},
    {"an answer-to-reset sent to the server before, then a keepalive",
     S::Silent,
     {E::Atr, E::CardData, E::Keepalive},
     S::Card},
    {"an answer-to-reset without a keepalive may have been switched off since",
     S::Silent,
     {E::Atr, E::CardData, E::StateReply},
     S::Silent},
    {"a silent slot that only answers queries stays silent",
     S::Silent,
     {E::StateReply, E::Silence},
     S::Silent},
    {"a TCP link closed under a card", S::Card, {E::LinkClosed}, S::Lost},
    {"the power-on sequence resets", S::Off, {E::DevOn, E::SimOn}, S::Resetting},
};

TEST(SlotState, WalksEndWhereTheSlotIs) {
  for (const Walk &w : WALKS) {
    // A fresh record per walk, so no flag or time carries over from the row before.
    SlotStatus st;
    st.state = w.from;
    for (E e : w.events) slot_apply(st, e, 0);
    // Compared as strings first, so that a failure prints readable names. Off and HeldOff are both
    // "off", so the enum comparison below is still needed to tell them apart.
    EXPECT_EQ(slot_state_name(st.state), std::string(slot_state_name(w.to))) << w.what;
    EXPECT_EQ(st.state, w.to) << w.what;
  }
}

TEST(SlotState, NamesAndPowerAgree) {
  EXPECT_STREQ(slot_state_name(S::HeldOff), "off");
  EXPECT_STREQ(slot_state_name(S::NoCard), "no_card");
  EXPECT_EQ(slot_powered(S::Card), true);
  EXPECT_EQ(slot_powered(S::NoCard), true);
  EXPECT_EQ(slot_powered(S::Off), false);
  EXPECT_EQ(slot_powered(S::HeldOff), false);
  // Unknown is an empty optional, which is distinct from false: neither state may pass for
  // unpowered.
  EXPECT_FALSE(slot_powered(S::Lost).has_value());
  EXPECT_FALSE(slot_powered(S::Silent).has_value());
}

TEST(SlotState, TimeBringsNoCardAfterTheWindowAndLostOnlyForATalkingSlot) {
  SlotStatus st;
  st.state = S::Card;
  EXPECT_TRUE(slot_apply(st, E::ResetSent, 1000));
  EXPECT_EQ(st.reset_at_ms, 1000);
  // The window includes its end: a reset at 1000 gives nothing at 3499 and NoAtr at 3500.
  EXPECT_FALSE(slot_due(st, 1000, 1000 + NO_CARD_WINDOW_MS - 1));
  EXPECT_EQ(slot_due(st, 1000, 1000 + NO_CARD_WINDOW_MS), E::NoAtr);
  slot_apply(st, E::NoAtr, 3500);
  EXPECT_EQ(st.state, S::NoCard);
  EXPECT_EQ(st.since_ms, 3500);
  EXPECT_FALSE(slot_due(st, 0, 1000000)) << "no card, nothing to miss";

  // Set directly, past slot_apply. The old reset_at_ms stays behind but does no harm, as slot_due
  // reads it only while Resetting.
  st.state = S::Card;
  // Here the limit itself is still allowed: silence of 65000 ms is fine, 65001 is not.
  EXPECT_FALSE(slot_due(st, 0, SILENCE_LOST_MS));
  EXPECT_EQ(slot_due(st, 0, SILENCE_LOST_MS + 1), E::Silence);
  st.state = S::Off;
  EXPECT_FALSE(slot_due(st, 0, 10 * SILENCE_LOST_MS));
  st.state = S::HeldOff;
  EXPECT_FALSE(slot_due(st, 0, 10 * SILENCE_LOST_MS));
}

TEST(SlotState, PowerOnReportTellsWhetherTheDaemonObeysPowerRequests) {
  SlotStatus st;
  EXPECT_FALSE(st.dev_ch_en.has_value());
  slot_apply(st, E::SimOn, 0);
  EXPECT_EQ(st.dev_ch_en, false);
  // DevOn only sets dev_on_seen; the next SimOn copies it into dev_ch_en and clears it, which is
  // why a second SimOn without a DevOn gives false again.
  slot_apply(st, E::DevOn, 0);
  EXPECT_EQ(st.dev_ch_en, false) << "known at the power-on report that follows";
  slot_apply(st, E::SimOn, 0);
  EXPECT_EQ(st.dev_ch_en, true);
  slot_apply(st, E::SimOn, 0);
  EXPECT_EQ(st.dev_ch_en, false) << "each power-on report tells afresh";
  slot_apply(st, E::BoardRestart, 0);
  EXPECT_FALSE(st.dev_ch_en.has_value()) << "a new daemon may read another setting";
}

TEST(SlotState, EveryResetStartsTheWindowAfresh) {
  SlotStatus st;
  st.state = S::Card;
  slot_apply(st, E::SimOn, 100);
  // Resetting to Resetting is no change, so since_ms stays 100, yet reset_at_ms moves to 900:
  // NoAtr falls due at 3400, not 2600.
  EXPECT_FALSE(slot_apply(st, E::ResetSent, 900)) << "still resetting";
  EXPECT_EQ(st.reset_at_ms, 900);
  EXPECT_EQ(st.since_ms, 100);
}

}  // namespace
}  // namespace tav
