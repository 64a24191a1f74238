// Input handed to frames: a key's press and its release never reach ImGui before the same frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ui/shell.h"

namespace {

SDL_Event key(Uint32 type, SDL_Scancode sc, bool repeat = false) {
  SDL_Event e{};
  e.type = type;
  e.key.type = type;
  e.key.keysym.scancode = sc;
  e.key.repeat = repeat ? 1 : 0;
  return e;
}

SDL_Event other(Uint32 type) {
  SDL_Event e{};
  e.type = type;
  return e;
}

// Feeds `events` as they would arrive all at once and returns, per frame, how many each frame took in.
std::vector<size_t> frames_for(std::vector<SDL_Event> events) {
  shell::FrameInput input;
  std::vector<size_t> shares;
  while (!events.empty() && shares.size() < 100) {
    const size_t n = input.take(events);
    shares.push_back(n);
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(n));
    input.frame_drawn();
  }
  return shares;
}

TEST(FrameInput, EveryChangeOfAKeyGetsAFrameOfItsOwn) {
  const auto down = [](SDL_Scancode sc) { return key(SDL_KEYDOWN, sc); };
  const auto up = [](SDL_Scancode sc) { return key(SDL_KEYUP, sc); };
  const SDL_Scancode eq = SDL_SCANCODE_EQUALS, ctrl = SDL_SCANCODE_LCTRL, a = SDL_SCANCODE_A;
  struct Case {
    std::string name;
    std::vector<SDL_Event> events;
    std::vector<size_t> frames;
  };
  const std::vector<Case> cases{
      {"nothing", {}, {}},
      {"mouse and text only", {other(SDL_MOUSEMOTION), other(SDL_TEXTINPUT), other(SDL_MOUSEBUTTONDOWN)}, {3}},
      {"a tap", {down(eq), up(eq)}, {1, 1}},
      {"a shortcut typed at once", {down(ctrl), down(eq), up(eq), up(ctrl)}, {2, 1, 1}},
      {"two taps", {down(eq), up(eq), down(eq), up(eq)}, {1, 1, 1, 1}},
      {"a held key repeats without a change", {down(a), key(SDL_KEYDOWN, a, true), key(SDL_KEYDOWN, a, true), up(a)},
       {3, 1}},
      {"different keys share a frame", {down(ctrl), down(a), down(eq)}, {3}},
      {"a modifier let go before the key waits for the key's frame", {down(ctrl), down(eq), up(ctrl), up(eq)},
       {2, 2}},
      {"a modifier pressed after a key waits", {down(a), down(ctrl), up(a)}, {1, 2}},
      {"text that follows a release waits with it", {down(a), other(SDL_TEXTINPUT), up(a), other(SDL_TEXTINPUT)},
       {2, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(frames_for(c.events), c.frames);
  }
}

TEST(FrameInput, ChangesHandedOverBetweenFramesCountForTheFrameToCome) {
  // Events taken in several passes before one frame is drawn (the window woke for each) still split.
  shell::FrameInput input;
  EXPECT_EQ(input.take({key(SDL_KEYDOWN, SDL_SCANCODE_EQUALS)}), 1u);
  EXPECT_EQ(input.take({key(SDL_KEYUP, SDL_SCANCODE_EQUALS)}), 0u);
  input.frame_drawn();
  EXPECT_EQ(input.take({key(SDL_KEYUP, SDL_SCANCODE_EQUALS)}), 1u);
}

}  // namespace
