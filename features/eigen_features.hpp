#pragma once
// Per-point eigenvalues and normals of the scatter matrix of radius
// neighbourhoods found through the voxel index.

#include <cstdint>

#include "common/scatter_sums.hpp"
#include "features/progress.hpp"
#include "features/voxel_hash.hpp"

namespace features {

struct PointFeatures {
    float eigenvalues[3];
    float normal[3];
};

// Eigenvalues in the solver's ascending order and the eigenvector of the
// smallest one, as the iterative self-adjoint solver returns them.
PointFeatures decompose_scatter(const ScatterSums& s);

// Fills row i of `eigenvalues` and `normals` (N x 3 each, N = coords.rows)
// for every point that is not skipped by a cancel request. With a progress
// object it resets it to total N and advances done in batches of 64.
void compute_pcd_features(const VoxelHashIndex& index, const CoordRows& coords, float radius, float voxel_size,
                          ProgressState* progress, float* eigenvalues, float* normals);

}  // namespace features
