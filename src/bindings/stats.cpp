/*
 * Binds the Pearson correlation between unit points and centroids and the CCD window statistic.
 * Arguments are converted first, and the CCD result is wrapped by ccd_window_record.
 */
#include "bindings/conversations.hpp"
#include "bindings/convert.hpp"
#include "bindings/function_table.hpp"
#include "bindings/records.hpp"
#include "stats/ccd_window.hpp"
#include "stats/correlation.hpp"

namespace derovid::bindings {

using namespace nb::literals;

void bind_kova_correlation(nb::module_& m) {
    m.def(
        "kova_correlation",
        [](const MatrixArg& points, const MatrixArg& centroids, double conf_level) {
            arma::mat point_matrix = matrix_from_array(points);
            arma::mat centroid_matrix = matrix_from_array(centroids);
            return array_from_matrix(kova_correlation(point_matrix, centroid_matrix, conf_level));
        },
        "points"_a, "centroids"_a, "conf_level"_a = 0.95,
        "Pearson correlation + CI between unit points and centroids.\n"
        "Returns (n_dims \xC3\x97 3) array: columns are [r, ci_lower, ci_upper].");
}

void bind_ccd_window(nb::module_& m) {
    m.def(
        "ccd_window",
        [](const nb::list& conversations, int max_window, int min_overlap) {
            // The conversations list is converted in full before ccd_window runs, and only its
            // lines reach the core. max_window and min_overlap default to 20 and 10.
            const ConversationList converted = conversations_from_list(conversations);
            return ccd_window_record(ccd_window(converted.lines, max_window, min_overlap));
        },
        "conversations"_a, "max_window"_a = 20, "min_overlap"_a = 10);
}

}  // namespace derovid::bindings
