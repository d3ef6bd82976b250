#pragma once

namespace tensor::detail {

// The normalised 5x5 Gaussian: integer weights that sum to 159, each
// divided by 159 on its own, in single precision.
struct GaussianKernel {
    static constexpr float kWeights[25] = {
        2, 4,  5,  4,  2,  //
        4, 9,  12, 9,  4,  //
        5, 12, 15, 12, 5,  //
        4, 9,  12, 9,  4,  //
        2, 4,  5,  4,  2,
    };
    float taps[25];

    GaussianKernel() {
        for (int t = 0; t < 25; ++t) taps[t] = kWeights[t] / 159.0f;
    }
};

}  // namespace tensor::detail
