// Groups of samples linked below a distance threshold, on a selection of the
// samples, and the replacement of one group by its own sub-groups.
#include "abgd/abgd.h"
#include "host/host.h"

#include <new>
#include <utility>

namespace abgd {

static std::vector<int> selected_samples(const Selection& selection) {
  std::vector<int> members;
  for (std::size_t i = 0; i < selection.size(); i++)
    if (selection[i]) members.push_back(static_cast<int>(i));
  return members;
}

// Pair counts are 64-bit: a selection of more than 46341 samples has more
// pairs than a 32-bit count holds.
std::vector<double> matrix2list(const DistMat& mat, const Selection& selection, int64_t* count) {
  const std::vector<int> members = selected_samples(selection);
  const int64_t s = static_cast<int64_t>(members.size());
  *count = s * (s - 1) / 2;
  std::vector<double> pairs;
  try {
    pairs.reserve(static_cast<std::size_t>(*count));
  } catch (const std::exception&) {
    host::print_error("matrix2list: cannot allocate Pairs, bye\n");
    fatal(4);
  }
  for (int64_t a = 0; a < s; a++) {
    const double* row = mat.row(members[a]);
    for (int64_t b = a + 1; b < s; b++) pairs.push_back(row[members[b]]);
  }
  return pairs;
}

// Depth-first labelling, with an explicit stack in place of recursion: each
// frame is a sample being expanded and the next neighbour to look at, so the
// samples are visited, and any inconsistency met, exactly as a recursive walk
// in ascending neighbour order would.
Partition compute_node_compid(const DistMat& mat, double threshold, const Selection& selection) {
  Partition part;
  const std::vector<int> members = selected_samples(selection);
  part.nn = static_cast<int>(members.size());
  part.n_excluded = mat.n - part.nn;
  try {
    part.node_compid.assign(mat.n, 0);
  } catch (const std::bad_alloc&) {
    host::print_error("compute_composante: cannot allocate comp, bye");
    fatal(4);
  }
  std::vector<int>& label = part.node_compid;

  struct Frame {
    int row;
    std::size_t next;  // position in `members`
  };
  std::vector<Frame> stack;
  int groups = 0;
  for (int k : members) {
    if (label[k] != 0) continue;
    const int g = ++groups;
    label[k] = g;
    stack.push_back({k, 0});
    while (!stack.empty()) {
      Frame& top = stack.back();
      const double* row = mat.row(top.row);
      bool descended = false;
      while (top.next < members.size()) {
        const int i = members[top.next++];
        if (!(threshold > row[i])) continue;
        if (label[i] == 0) {
          label[i] = g;
          stack.push_back({i, 0});  // `top` is not used after this
          descended = true;
          break;
        }
        if (label[i] != g) {
          host::print("setcomp: really strange ??? This should not happen %d in comp %d && %d in comp %d\n",
                      top.row, g, i, label[i]);
          fatal(1);
        }
      }
      if (!descended) stack.pop_back();
    }
  }
  part.nc = groups;
  for (int& l : label) l -= 1;
  return part;
}

Partition extract_composante(const DistMat& mat, double threshold, const Selection& selection) {
  Partition part = compute_node_compid(mat, threshold, selection);
  try {
    part.n_in_comp.assign(part.nc, 0);
  } catch (const std::bad_alloc&) {
    host::print_error("extract_composante: cannot allocate my_comp.n_in_comp, bye\n");
    fatal(2);
  }
  try {
    part.comp.resize(part.nc);
  } catch (const std::bad_alloc&) {
    host::print_error("extract_composante: cannot allocate my_comp.comp, bye\n");
    fatal(2);
  }
  for (int l : part.node_compid)
    if (l >= 0) part.n_in_comp[l]++;
  for (int g = 0; g < part.nc; g++) {
    try {
      part.comp[g].reserve(part.n_in_comp[g]);
    } catch (const std::bad_alloc&) {
      host::print_error("compute_composante: cannot allocate my_comp.comp[%d], bye\n", g);
      fatal(2);
    }
  }
  for (int i = 0; i < mat.n; i++)
    if (part.node_compid[i] >= 0) part.comp[part.node_compid[i]].push_back(i);
  return part;
}

void update_composante(Partition& main, int j, Partition& sub) {
  if (sub.nn != main.n_in_comp[j]) {
    host::print_error("update_composante: make sure the size of the composante to split equals the number of nodes in the splitted one\n");
    fatal(1);
  }
  const int total = main.nc + sub.nc - 1;
  try {
    main.n_in_comp.resize(total);
    main.comp.resize(total);
  } catch (const std::bad_alloc&) {
    host::print_error("update_composante: cannot reallocate main_comp->n_in_comp or main_comp->n_in_comp, bye\n");
    fatal(3);
  }
  for (int g = 1; g < sub.nc; g++)
    for (int sample : sub.comp[g]) main.node_compid[sample] = main.nc + g - 1;
  main.n_in_comp[j] = sub.n_in_comp[0];
  main.comp[j] = std::move(sub.comp[0]);
  for (int g = 1; g < sub.nc; g++) {
    main.n_in_comp[main.nc + g - 1] = sub.n_in_comp[g];
    main.comp[main.nc + g - 1] = std::move(sub.comp[g]);
  }
  sub.comp.clear();
  main.nc = total;
}

void reset_composante(Partition& record) { record = Partition(); }

}  // namespace abgd
