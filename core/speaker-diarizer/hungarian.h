// Minimum-cost assignment of n rows to distinct columns of an n x m cost matrix (m >= n).
#pragma once

#include <vector>

namespace zezizirad::clustering_vbx {

struct HungarianResult {
  double total_cost = 0.0;
  std::vector<int> assignment;  // the 0-based column of each row, -1 for none
};

// Classic O(n^2 m) potentials method; among equal-cost solutions the lowest columns win.
// An empty matrix gives {0, {}}. Throws std::runtime_error with
// "hungarian: need cols >= rows" when m < n, and with "hungarian: rows of unequal length"
// when the rows differ in length, with "hungarian: costs must be finite" for NaN or
// infinite costs.
HungarianResult solve_hungarian(const std::vector<std::vector<double>>& cost);

}  // namespace zezizirad::clustering_vbx
