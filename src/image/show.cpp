#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>

#include "display.hpp"
#include "tensor/image.hpp"

namespace tensor {

void show_tensor(const Tensor<float>& t, const std::string& title, int delay_ms) {
    {
        // Before any window call: without a display the backend ends the
        // process. The check's connection is held until the window exists.
        const detail::Display display = detail::find_display(StopToken());
        if (display.kind == detail::Display::Kind::none)
            throw std::runtime_error(
                "show_tensor: no display available (DISPLAY is unset or its X server does not answer)");
        // The window comes first, so it exists even when the tensor is refused.
        cv::namedWindow(title, cv::WINDOW_AUTOSIZE);
    }
    cv::imshow(title, tensor2mat(t));
    cv::waitKey(delay_ms > 0 ? delay_ms : 0);  // 0: no time-out
}

}  // namespace tensor
