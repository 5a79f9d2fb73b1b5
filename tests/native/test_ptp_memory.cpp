// Releasing PTP trees. It runs in destructors and on the way out of a failed
// allocation, so it must allocate nothing itself, and it must take the trees
// that a failed copy or reading leaves half built.
#include "check.h"
#include "ptp/ptp.h"
#include "ptp/tree/tree.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <unistd.h>

namespace {
bool counting = false;
long allocations = 0;
}  // namespace

// Every standard container allocates through here.
void* operator new(std::size_t size) {
  if (counting) ++allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (counting) ++allocations;
  return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
// Every form of delete frees what the forms of new above took: a sanitizer
// checks that allocation and release match.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

rtree_t* rnode(rtree_t* parent) {
  rtree_t* v = static_cast<rtree_t*>(xcalloc(1, sizeof(rtree_t)));
  v->parent = parent;
  v->label = xstrdup("x");
  return v;
}

utree_t* urecord() { return static_cast<utree_t*>(xcalloc(1, sizeof(utree_t))); }

// A comb of `levels` inner nodes with a dynamic-programming vector on each.
rtree_t* comb(int levels) {
  rtree_t* root = rnode(nullptr);
  rtree_t* v = root;
  for (int i = 0; i < levels; ++i) {
    v->left = rnode(v);
    v->right = rnode(v);
    v->vector = static_cast<dp_entry_t*>(xcalloc(4, sizeof(dp_entry_t)));
    v = i % 2 ? v->left : v->right;
  }
  return root;
}

long allocations_while(void (*release)()) {
  allocations = 0;
  counting = true;
  release();
  counting = false;
  return allocations;
}

rtree_t* pending_rooted = nullptr;
utree_t* pending_unrooted = nullptr;

}  // namespace

TEST_CASE("ptp memory: a tree is released without allocating, however deep") {
  pending_rooted = comb(200000);
  CHECK_EQ(allocations_while([] { rtree_ptr owner(pending_rooted); }), 0);
}

TEST_CASE("ptp memory: a half-built copy is released through its owner") {
  // What a copy that ran out of memory leaves: inner nodes whose second
  // child was never made, at the root and further down.
  rtree_t* root = rnode(nullptr);
  root->left = rnode(root);
  root->left->left = rnode(root->left);
  root->left->right = rnode(root->left);
  root->left->left->left = rnode(root->left->left);
  pending_rooted = root;
  CHECK_EQ(allocations_while([] { rtree_ptr owner(pending_rooted); }), 0);

  pending_rooted = rnode(nullptr);
  pending_rooted->right = rnode(pending_rooted);
  CHECK_EQ(allocations_while([] { rtree_ptr owner(pending_rooted); }), 0);
}

TEST_CASE("ptp memory: unrooted trees, whole or with an unfinished ring, are released without allocating") {
  int tips = 0;
  std::string text = "(a:1,(b:1,c:1):1,(d:1,(e:1,f:1):1):1);";
  char name[] = "/tmp/ptp-native-memory-XXXXXX";
  int fd = mkstemp(name);
  CHECK(fd >= 0);
  if (fd < 0) return;
  FILE* f = fdopen(fd, "w");
  std::fputs(text.c_str(), f);
  std::fclose(f);
  pending_unrooted = utree_parse_newick(name, &tips);
  std::remove(name);
  CHECK_EQ(tips, 6);
  CHECK_EQ(allocations_while([] { utree_ptr owner(pending_unrooted); }), 0);

  // a top-level record whose ring stops after its second record, with one
  // subtree linked
  utree_t* top = urecord();
  top->next = urecord();
  utree_t* tip = urecord();
  top->back = tip;
  tip->back = top;
  pending_unrooted = top;
  CHECK_EQ(allocations_while([] { utree_ptr owner(pending_unrooted); }), 0);
}
