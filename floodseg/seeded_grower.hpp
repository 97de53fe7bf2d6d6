#pragma once
// One cloud prepared for repeated single-region growth from chosen seeds.

#include <cstdint>
#include <memory>
#include <vector>

#include "common/point_cloud.hpp"
#include "floodseg/params.hpp"

namespace floodseg {

struct SeededGrowerSession {
    PointCloud cloud;
    std::unique_ptr<PointCloudKDTree> tree;
    FloodsegParams params;
};

}  // namespace floodseg
