// What a capture sink asks of the loop: the frame rate it wants and the share of
// one processor the process may use.
#pragma once

namespace fernlight::screen {

struct Pacing {
  int FPS = 0;           // the rate the sink wants
  double CPUBudget = 0;  // share of one processor; 0 or less: no budget
  friend bool operator==(const Pacing&, const Pacing&) = default;
};

}  // namespace fernlight::screen
