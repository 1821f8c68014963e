/*
 * Checks how a control port converts between its own value range, a 0-to-1 scale, display text and
 * a step count. Ports are built by hand with just the fields a case needs. A table of values is
 * then run in both directions, and a second test feeds in values beyond the range, NaN, and values
 * that lie between steps or scale points.
 */
#include "plugins/lv2/lv2_ports.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace kelp::bridge {
namespace {

Lv2Port control(float minimum, float maximum) {
  Lv2Port p;
  p.kind = Lv2Port::Kind::ControlIn;
  p.minimum = minimum;
  p.maximum = maximum;
  return p;
}

TEST(Lv2Port, ValuesMapToTheClientsScaleAndBack) {
  Lv2Port linear = control(-10, 30);
  // The middle of a logarithmic port is the geometric mean, sqrt(20 * 20000) = 632.46, not the
  // arithmetic 10010.
  Lv2Port logarithmic = control(20, 20000);
  logarithmic.logarithmic = true;
  logarithmic.units = "Hz";
  Lv2Port integer = control(1, 5);
  integer.integer = true;
  Lv2Port toggle = control(0, 1);
  toggle.toggled = true;
  Lv2Port choice = control(0, 10);
  choice.enumeration = true;
  // The points are unevenly spaced so that place and value disagree: 4 is the middle of three
  // points and maps to 0.5, where its value alone would give 0.4.
  choice.scalePoints = {{0, "Off"}, {4, "Low"}, {10, "High"}};
  struct Row {
    const char* what;
    const Lv2Port& port;
    float value;
    double normalised;
    const char* text;
    int32_t steps;
  } rows[] = {
      {"linear low end", linear, -10, 0.0, "-10.0", 0},
      {"linear middle", linear, 10, 0.5, "10.0", 0},
      {"logarithmic low end", logarithmic, 20, 0.0, "20.0 Hz", 0},
      {"logarithmic middle (geometric)", logarithmic, 632.455532f, 0.5, "632 Hz", 0},
      {"logarithmic high end", logarithmic, 20000, 1.0, "20000 Hz", 0},
      {"integer", integer, 3, 0.5, "3", 4},
      {"toggle off", toggle, 0, 0.0, "Off", 1},
      {"toggle on", toggle, 1, 1.0, "On", 1},
      {"scale point by place, not value", choice, 4, 0.5, "Low", 2},
      {"last scale point", choice, 10, 1.0, "High", 2},
  };
  for (const Row& r : rows) {
    EXPECT_NEAR(r.port.normalise(r.value), r.normalised, 1e-6) << r.what;
    // The tolerance scales with the value: 20 at 20000, but only 1e-6 at 0.
    EXPECT_NEAR(r.port.denormalise(r.normalised), r.value, 1e-3 * std::fabs(r.value) + 1e-6) << r.what;
    EXPECT_EQ(r.port.text(r.value), r.text) << r.what;
    EXPECT_EQ(r.port.steps(), r.steps) << r.what;
  }
}

TEST(Lv2Port, OutOfRangeAndNonFiniteInputsAreClamped) {
  Lv2Port p = control(0, 4);
  p.integer = true;
  EXPECT_EQ(p.denormalise(2.0), 4.0f);
  EXPECT_EQ(p.denormalise(-1.0), 0.0f);
  EXPECT_EQ(p.denormalise(NAN), 0.0f);
  EXPECT_EQ(p.denormalise(0.6), 2.0f);  // 2.4 rounds to the nearest integer
  EXPECT_EQ(p.normalise(9.0f), 1.0);
  EXPECT_EQ(p.normalise(NAN), 0.0);
  Lv2Port choice = control(0, 2);
  choice.enumeration = true;
  choice.scalePoints = {{0, "A"}, {1, "B"}, {2, "C"}};
  EXPECT_EQ(choice.normalise(1.4f), 0.5);  // the nearest point
}

}  // namespace
}  // namespace kelp::bridge
