// The halved frames of the first pass's coarse reach (see coarse.h).
#include "coarse.h"

#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace piv {

template <typename T>
void halve_rows(const Frame<T>& frame, T* halved, std::ptrdiff_t r0, std::ptrdiff_t r1)
{
    // 8-bit sums of four fit an int32, 16-bit ones too; float64 quarters are exact.
    using Sum = typename std::conditional<std::is_integral<T>::value, std::int32_t, double>::type;
    const std::ptrdiff_t cols = frame.cols / 2;
    for (std::ptrdiff_t y = r0; y < r1; ++y) {
        const T* top = frame.At(2 * y, 0);
        const T* bottom = frame.At(2 * y + 1, 0);
        T* out = halved + y * cols;
        for (std::ptrdiff_t x = 0; x < cols; ++x) {
            const Sum sum = Sum(top[2 * x]) + Sum(top[2 * x + 1]) + Sum(bottom[2 * x]) + Sum(bottom[2 * x + 1]);
            if constexpr (std::is_integral<T>::value)
                out[x] = T((std::int64_t(sum) + 2) >> 2);
            else
                out[x] = T(double(sum) * 0.25);
        }
    }
}

namespace {

std::mutex kept_mutex;
std::vector<std::unique_ptr<HalvedMemory>>* kept_memory = new std::vector<std::unique_ptr<HalvedMemory>>();  // never destroyed

std::size_t most_kept()
{
    static const std::size_t most = std::max<std::size_t>(16, std::size_t(std::thread::hardware_concurrency()));
    return most;
}

}  // namespace

HalvedLease::HalvedLease()
{
    std::lock_guard<std::mutex> lock(kept_mutex);
    if (kept_memory->empty()) {
        memory.reset(new HalvedMemory());
    } else {
        memory = std::move(kept_memory->back());
        kept_memory->pop_back();
    }
}

HalvedLease::~HalvedLease()
{
    std::lock_guard<std::mutex> lock(kept_mutex);
    if (kept_memory->size() < most_kept())
        kept_memory->push_back(std::move(memory));
}

template void halve_rows<std::uint8_t>(const Frame<std::uint8_t>&, std::uint8_t*, std::ptrdiff_t, std::ptrdiff_t);
template void halve_rows<std::uint16_t>(const Frame<std::uint16_t>&, std::uint16_t*, std::ptrdiff_t,
                                        std::ptrdiff_t);
template void halve_rows<double>(const Frame<double>&, double*, std::ptrdiff_t, std::ptrdiff_t);

}  // namespace piv
