#pragma once
// A picture of four 8-bit channels a pixel scaled up with linear filtering, as OpenGL's linear
// filter does it: each pixel's centre mapped onto the source, the four nearest pixels weighed
// (in 256ths), the edges held. On a software rasteriser this is several times cheaper than
// the rasteriser's own filtered copy, which shades every pixel.

#include <cstdint>
#include <memory>
#include <vector>

namespace bm {

class WorkHelpers;

class LinearScaler {
public:
    // src: sw × sh pixels, rows of sw × 4 bytes; dst: dw × dh, rows of dw × 4 bytes. Sizes of
    // at least one pixel each way (any ratio, though made for scaling up). Row order and
    // channel order are kept as they are.
    void scale(const uint8_t* src, int sw, int sh, uint8_t* dst, int dw, int dh);
    // How many threads share a picture, the caller's among them (in bands of rows; the result
    // is the same to the bit). One by default.
    void setThreads(int threads);

    LinearScaler();
    ~LinearScaler();

private:
    struct Tap {
        uint32_t at0, at1;  // byte offsets of the two source pixels
        uint16_t w1;        // weight of the second, in 256ths
    };
    std::vector<Tap> columns_;
    int columnsFor_[2] = {0, 0};  // the sw and dw they were made for
    std::vector<std::vector<uint16_t>> held_;  // two source rows scaled across a band, each channel times 256
    int threads_ = 1;
    std::unique_ptr<WorkHelpers> helpers_;
    void scaleAcross(const uint8_t* row, uint16_t* out, int dw) const;
    void scaleRows(const uint8_t* src, int sw, int sh, uint8_t* dst, int dw, int dh, int y0, int y1,
                   std::vector<uint16_t>* held) const;
};

}  // namespace bm
