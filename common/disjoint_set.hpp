#pragma once
// Union-find over dense indices with full path compression and union by rank.
// On equal ranks the root of the first argument stays the root.

#include <cstddef>
#include <numeric>
#include <vector>

template <class Index>
struct DisjointSet {
    std::vector<Index> parent;
    std::vector<Index> rank;

    explicit DisjointSet(std::size_t n) : parent(n), rank(n, Index(0)) {
        std::iota(parent.begin(), parent.end(), Index(0));
    }

    Index find(Index i) {
        // Iterative two-pass form of the recursive find: same roots, same
        // compressed parents, no recursion depth to worry about.
        Index root = i;
        while (parent[static_cast<std::size_t>(root)] != root) root = parent[static_cast<std::size_t>(root)];
        while (parent[static_cast<std::size_t>(i)] != root) {
            Index next = parent[static_cast<std::size_t>(i)];
            parent[static_cast<std::size_t>(i)] = root;
            i = next;
        }
        return root;
    }

    void unite(Index a, Index b) {
        Index ra = find(a);
        Index rb = find(b);
        if (ra == rb) return;
        auto ua = static_cast<std::size_t>(ra);
        auto ub = static_cast<std::size_t>(rb);
        if (rank[ua] < rank[ub]) {
            parent[ua] = rb;
        } else {
            parent[ub] = ra;
            if (rank[ua] == rank[ub]) rank[ua] += Index(1);
        }
    }
};
