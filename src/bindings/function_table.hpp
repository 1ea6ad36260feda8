// One registration routine per module function; module.cpp calls them in the
// module's registration order.
#pragma once

#include <nanobind/nanobind.h>

namespace derovid::bindings {

namespace nb = nanobind;

void bind_undirected_connection_key(nb::module_& m);
void bind_directed_connection_key(nb::module_& m);
void bind_accumulate_stanza(nb::module_& m);

void bind_kova_svd(nb::module_& m);
void bind_deflate(nb::module_& m);
void bind_orthogonal_svd(nb::module_& m);
void bind_complete_rotation(nb::module_& m);
void bind_means_rotation(nb::module_& m);

void bind_kova_correlation(nb::module_& m);
void bind_ccd_window(nb::module_& m);

}  // namespace derovid::bindings
