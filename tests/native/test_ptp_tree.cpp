// Newick readers, tree operations and the loading of the input tree.
#include "check.h"
#include "host/host.h"
#include "ptp/ptp.h"
#include "ptp/tree/tree.h"
#include "stub_hooks.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// The readers take a path, so a text is written to a unique temporary file that lives as long as
// this object. An exception out of a reader still runs the destructor, so the tests that expect an
// error leave no file behind either.
struct TempNewick {
  std::string path;
  explicit TempNewick(const std::string& text) {
    char name[] = "/tmp/ptp-native-XXXXXX";
    int fd = mkstemp(name);
    path = name;
    if (fd >= 0) {
      // The length comes from size(), not from a terminator, so a text of NUL bytes reaches the
      // scanner whole.
      ssize_t written = write(fd, text.data(), text.size());
      (void)written;
      close(fd);
    }
  }
  ~TempNewick() { std::remove(path.c_str()); }
};

// The tree is complete before `file` is destroyed, so the file may go when the function returns. A
// refused text gives an empty owner.
rtree_ptr read_rooted(const std::string& text) {
  TempNewick file(text);
  return rtree_ptr(rtree_parse_newick(file.path.c_str()));
}

utree_ptr read_unrooted(const std::string& text, int* tips) {
  TempNewick file(text);
  return utree_ptr(utree_parse_newick(file.path.c_str(), tips));
}

// Takes a plain function pointer, so the lambdas passed here can capture nothing and get the text
// as an argument. A call that ends normally gives an empty string; an exception of another type
// passes through.
std::string error_of(void (*f)(const std::string&), const std::string& text) {
  try {
    f(text);
  } catch (const host::Error& e) {
    return e.what();
  }
  return "";
}

// right_comb(2) is "(t:1,(t:1,t:1):1):1;": the nesting is in the second child, and there is one
// tip more than there are levels.
std::string right_comb(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += "(t:1,";
  text += "t:1";
  for (int i = 0; i < levels; ++i) text += "):1";
  return text + ";";
}

// left_comb(2) is "((t:1,t:1):1,t:1):1;": all brackets open before the first tip is read, which
// loads the parser differently from right_comb.
std::string left_comb(int levels) {
  std::string text(static_cast<size_t>(levels), '(');
  text += "t:1";
  for (int i = 0; i < levels; ++i) text += ",t:1):1";
  return text + ";";
}

// The array is sized by root->leaves, so the count must be right before the tips are collected.
// Labels are joined by one space, so a label that holds a space looks like two: the tips 'a b' and
// "c,d" give "a b c,d".
std::string tip_labels(rtree_t* root) {
  std::vector<rtree_t*> tips(static_cast<size_t>(root->leaves));
  int n = rtree_query_tipnodes(root, tips.data());
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string(i ? " " : "") + tips[static_cast<size_t>(i)]->label;
  return out;
}

}  // namespace

TEST_CASE("ptp reader: fields of rooted trees") {
  opt_minbr = 0.0001;
  rtree_ptr t = read_rooted("(a,b);");
  CHECK(t && t->leaves == 2 && t->left->length == 0 && t->right->length == 0);
  CHECK(t && std::strcmp(t->left->label, "a") == 0 && t->label == nullptr && t->parent == nullptr);

  // The root's own length is kept but not counted: edgelen is 1 + 2 = 3, without the 0.5.
  t = read_rooted("(a:1,b:2):0.5;");
  CHECK(t && t->length == 0.5 && t->edge_count == 2 && t->edgelen == 3 && t->max_species == 2);
  CHECK(t && t->left->parent == t.get() && t->left->event == EVENT_COALESCENT);

  // With the bound at 1, a:1 drops out and only b:2 counts, so edge_count is 1 and edgelen 2.
  opt_minbr = 1;  // the comparison is strict
  t = read_rooted("(a:1,b:2);");
  CHECK(t && t->edge_count == 1 && t->edgelen == 2);
  // All branches are at or below 5, so no edge is left to split on and max_species falls to 1 at
  // the root and at the inner node.
  opt_minbr = 5;
  t = read_rooted("((a:1,b:2):1,c:3);");
  CHECK(t && t->edge_count == 0 && t->max_species == 1 && t->left->max_species == 1);
  opt_minbr = 0.0001;

  t = read_rooted("((a,b)90:0.1,c);");
  CHECK(t && std::strcmp(t->left->label, "90") == 0 && t->left->length == 0.1);
  t = read_rooted("(1:0.5,2:0.5);");
  CHECK(t && tip_labels(t.get()) == "1 2");
  t = read_rooted("(a:-1,(b:1e-3,c:.5):+1.5E1);");
  CHECK(t && t->left->length == -1 && t->right->left->length == 0.001 && t->right->right->length == 0.5 &&
        t->right->length == 15);
  // Tokens that begin like numbers or hold a quote in the middle are still labels. Even 1e5, a
  // complete number, is a label where a label is expected.
  t = read_rooted("(1e5:1,(1e5x:1,(12ab,(1-2,(-,(.,(1e+,a\"b\"c)))))));");
  CHECK(t && tip_labels(t.get()) == "1e5 1e5x 12ab 1-2 - . 1e+ a\"b\"c");
  t = read_rooted("('a b':1,\"c,d\":2);");
  CHECK(t && tip_labels(t.get()) == "a b c,d");
  t = read_rooted("('it\\'s':1,'x\\\\':2,'(a;b)[c]\n\"q\"':1);");
  CHECK(!t);  // three subtrees
  // The same labels with the last two grouped, which makes the root binary. The backslashes stay
  // in the stored label, and brackets, semicolons, line breaks and the other kind of quote are
  // plain text inside quotes.
  t = read_rooted("('it\\'s':1,('x\\\\':2,'(a;b)[c]\n\"q\"':1));");
  CHECK(t && tip_labels(t.get()) == "it\\'s x\\\\ (a;b)[c]\n\"q\"");
  t = read_rooted("(\n\t(a:1,\r\n b:2)\t:3 ,\r c:4\n)\n;\n");
  rtree_ptr flat = read_rooted("((a:1,b:2):3,c:4);");
  CHECK(t && flat && t->edgelen == flat->edgelen && tip_labels(t.get()) == tip_labels(flat.get()));
}

// These texts are refused with a null result, not an exception. The loop prints a text that was
// wrongly accepted, since the check alone would not tell which one it was.
TEST_CASE("ptp reader: refused texts") {
  const char* refused[] = {"(a,b,c);", "(a b,c);", "(a:x,b);", "(a,b);(c,d);", "(a,b)", "", "  \n",
                           "((a,b,c),d);", "(a,(b),c);", "(a:'1',b);", "(a,b;", "((a,b),c", "('a,b);",
                           "(a,b):1:2;", "(a,b)x y;", "a;", "(a,b);;"};
  for (const char* text : refused) {
    rtree_ptr t = read_rooted(text);
    CHECK(!t);
    if (t) std::fprintf(stderr, "  accepted: %s\n", text);
  }
  CHECK(!static_cast<bool>(read_rooted("(a,(b,c),d);")));
  // The count is set to -1 first to show that a refused text leaves the caller's variable
  // untouched.
  int tips = -1;
  CHECK(!static_cast<bool>(read_unrooted("((a,b),c);", &tips)) && tips == -1);
  utree_ptr u = read_unrooted("(a,(b,c),d);", &tips);
  CHECK(u && tips == 4);
  // The three records of the top ring carry the lengths of their own branches, 1, 2 and 3, and the
  // 7 after the top label appears in none of them. They share one label pointer, so a change to
  // how a ring is released must free that label once.
  u = read_unrooted("(a:1,b:2,c:3)top:7;", &tips);
  CHECK(u && tips == 3 && u->length == 1 && u->next->length == 2 && u->next->next->length == 3);
  CHECK(u && std::strcmp(u->label, "top") == 0 && u->next->label == u->label && u->back->back == u.get());
  CHECK(!rtree_parse_newick("/nonexistent/tree.nwk"));
}

// Unlike the refused texts above, these end in host::Error. The text after the closing semicolon
// is scanned too, so a bracket there is an error although the tree before it is complete.
TEST_CASE("ptp reader: brackets and empty quotes end the call; the next reading is unaffected") {
  CHECK(error_of([](const std::string& s) { read_rooted(s); }, "(a[x],b);") == "mPTP error: Syntax error ([)\n");
  CHECK(error_of([](const std::string& s) { read_rooted(s); }, "(a,b)];") == "mPTP error: Syntax error (])\n");
  CHECK(error_of([](const std::string& s) { read_rooted(s); }, "(a,b);[note]") == "mPTP error: Syntax error ([)\n");
  CHECK(error_of([](const std::string& s) { read_rooted(s); }, "('',b);") == "mPTP error: Empty quoted label ('')\n");
  CHECK(error_of([](const std::string& s) { int n; read_unrooted(s, &n); }, "(a,\"\",c);") ==
        "mPTP error: Empty quoted label (\"\")\n");
  // a bracket inside quotes is text, and a quote left open ends the input
  CHECK(static_cast<bool>(read_rooted("('[x]',b);")));
  CHECK(static_cast<bool>(read_rooted("(a,b);'never closed")));
  CHECK(!static_cast<bool>(read_rooted("(a,'b);")));
  rtree_ptr t = read_rooted("(a,b);");
  CHECK(t && t->leaves == 2);
}

// Each open level of a right comb leaves a bracket, a finished subtree and a comma waiting, while
// a left comb leaves only the bracket. So 3332 right levels need 3 x 3332 = 9996 entries and are
// refused just as 9996 left levels are.
TEST_CASE("ptp reader: nesting limit of the parser stack") {
  rtree_ptr ok = read_rooted(right_comb(3331));
  CHECK(ok && ok->leaves == 3332);
  CHECK(!static_cast<bool>(read_rooted(right_comb(3332))));
  CHECK(static_cast<bool>(read_rooted(left_comb(9990))));
  CHECK(!static_cast<bool>(read_rooted(left_comb(9996))));
  int tips = 0;
  // The closing semicolon is cut off so that the comb can stand as a subtree inside a larger tree.
  CHECK(!static_cast<bool>(read_unrooted("(a," + right_comb(3332).substr(0, right_comb(3332).size() - 1) + ",b);", &tips)));
  // deep trees go through every walk without recursion
  rtree_ptr copy(rtree_clone(ok.get(), nullptr));
  CHECK(copy && copy->leaves == 3332 && copy->left->parent == copy.get());
  // (the R tests run the full programme on such a comb; here every branch is
  // ignored, which keeps the vectors small while every walk goes deep)
  opt_minbr = 2;
  rtree_reset_info(ok.get());
  dp_init(ok.get());
  dp_set_pernode_spec_edges(ok.get());
  opt_quiet = 1;
  dp_ptp(ok.get(), 1);
  opt_quiet = 0;
  opt_minbr = 0.0001;
  CHECK(delimited_species == 1 && ok->edge_count == 0);
}

TEST_CASE("ptp reader: tokens across the reading blocks, and the bound on their length") {
  // the scanner reads 64 KiB at a time: every token kind, an escaped quote
  // included, must read the same wherever a block ends inside it
  const std::string tree = "('it\\'s':1.5e-3,(abc:2,\"q,d\":0.25)90:1);";
  // The padding moves the block end through the first twelve characters of the tree. At 65531
  // spaces it falls between the backslash and the quote it escapes, and at 65524 inside 1.5e-3,
  // after the 5.
  for (size_t pad = 65536 - 12; pad <= 65536; ++pad) {
    rtree_ptr t = read_rooted(std::string(pad, ' ') + tree);
    CHECK(t && tip_labels(t.get()) == "it\\'s abc q,d" && t->left->length == 1.5e-3 &&
          std::strcmp(t->right->label, "90") == 0 && t->right->right->length == 0.25);
  }
  const size_t limit = size_t(1) << 20;
  const std::string too_long = "mPTP lexer error: a label or number is longer than 1048576 characters";
  rtree_ptr t = read_rooted("(" + std::string(limit, 'a') + ",b);");
  CHECK(t && std::strlen(t->left->label) == limit);
  // One character over the limit for a plain label, a number, a quoted label and a run of NUL
  // bytes. The texts are std::string because a C string would end at the first NUL.
  struct { std::string text; } cases[] = {
      {"(" + std::string(limit + 1, 'a') + ",b);"},
      {"(a:" + std::string(limit + 1, '1') + ",b);"},
      {"('" + std::string(limit + 1, ' ') + "',b);"},
      {std::string(limit + 1, '\0')},
  };
  for (const auto& c : cases) {
    CHECK(error_of([](const std::string& s) { read_rooted(s); }, c.text) == too_long);
    CHECK(error_of([](const std::string& s) { int n; read_unrooted(s, &n); }, c.text) == too_long);
  }
}

TEST_CASE("ptp reader: a reading can be interrupted, and leaves nothing behind") {
  // 4 MiB of white space before the tree: the reading asks for interrupts as
  // it goes, and an interrupt in the middle unwinds it
  const std::string text = std::string(size_t(4) << 20, '\n') + "((a:1,b:1):1,c:2);";
  stub::interrupt_checks = 0;
  rtree_ptr t = read_rooted(text);
  const long checks = stub::interrupt_checks;
  // 4 MiB is 64 blocks of 64 KiB, so at least one check per block gives 64 or more.
  CHECK(t && t->leaves == 3 && checks >= 64);
  bool unwound = false;
  stub::interrupt_checks = 0;
  // Half the count of a full reading puts the interrupt well inside the white space. The equal
  // count afterwards shows that nothing more was read once it was thrown.
  stub::interrupt_at = checks / 2;
  try {
    read_rooted(text);
  } catch (const stub::Interrupt&) {
    unwound = true;
  }
  stub::interrupt_at = 0;
  CHECK(unwound && stub::interrupt_checks == checks / 2);
  t = read_rooted("(a,b);");
  CHECK(t && t->leaves == 2);
}

TEST_CASE("ptp tree: outgroups of rooted trees, cropping and the common ancestor") {
  opt_minbr = 0.0001;
  rtree_ptr t = read_rooted("(((t1:1,t2:2):3,t3:4):5,(t4:6,t5:7):8);");
  opt_outgroup = "t1";
  rtree_t* lca = get_outgroup_lca(t.get());
  CHECK(lca == t->left->left->left);
  // Cropping t1 leaves its parent with one child, so that node is removed and t2 takes over its
  // branch: 2 + 3 = 5. The old owner gives the tree up, and the returned root must be destroyed by
  // hand.
  rtree_t* root = rtree_crop(t.release(), lca);
  CHECK(root->leaves == 4 && root->left->left->length == 5 && std::strcmp(root->left->left->label, "t2") == 0);
  CHECK(root->left->left->parent == root->left);
  opt_outgroup = "t2,t3";
  CHECK(get_outgroup_lca(root) == root->left);
  opt_outgroup = "t5,t2,t4";
  CHECK(get_outgroup_lca(root) == root);
  // A name given twice counts once, so the answer is the tip itself.
  opt_outgroup = "t4,t4";
  CHECK(get_outgroup_lca(root) == root->right->left);
  rtree_destroy(root);

  // parent is the root: the sibling becomes the root with its own length
  t = read_rooted("(t1:1,(t2:2,t3:3):4);");
  opt_outgroup = "t1";
  // Both arguments need the tree and their order of evaluation is unspecified, so release() must
  // wait until after the call. It can't be left out, because the old root is no longer the owner's
  // to free.
  root = rtree_crop(t.get(), get_outgroup_lca(t.get()));
  t.release();
  CHECK(root->leaves == 2 && root->length == 4 && root->parent == nullptr && root->edgelen == 5);
  rtree_destroy(root);

  t = read_rooted("((t1,t2),t3);");
  // Removing t1 and t2 would leave a single tip. The crop then returns null and changes nothing,
  // so `t` still owns the whole tree.
  opt_outgroup = "t1,t2";
  CHECK(rtree_crop(t.get(), get_outgroup_lca(t.get())) == nullptr);
  CHECK(t->leaves == 3);

  struct { const char* outgroup; const char* message; } cases[] = {
      {",t1", "mPTP error: Erroneous prune list format (double comma)/taxon missing"},
      {"t1,,t2", "mPTP error: Erroneous prune list format (double comma)/taxon missing"},
      {"t1,", "mPTP error: Erroneous prune list format (double comma)/taxon missing"},
      {"t9", "mPTP error: Taxon t9 in does not appear in the tree"},
      {"", "mPTP: outgroup not found or is not a monophyletic tip set."},
  };
  for (auto& c : cases) {
    opt_outgroup = c.outgroup;
    std::string message;
    try {
      get_outgroup_lca(t.get());
    } catch (const host::Error& e) {
      message = e.what();
    }
    CHECK(message == c.message);
  }
  // The outgroup t2 is unique here, but the lookup covers all tips, so a repeated name elsewhere
  // in the tree is still fatal.
  rtree_ptr dup = read_rooted("((t1,t2),t1);");
  opt_outgroup = "t2";
  std::string message;
  try {
    get_outgroup_lca(dup.get());
  } catch (const host::Error& e) {
    message = e.what();
  }
  CHECK(message == "mPTP error: Duplicate taxon (t1)\n");
  opt_outgroup = nullptr;
}

TEST_CASE("ptp tree: outgroups, rooting and cropping of unrooted trees") {
  const char* text = "((t1:1,t2:2):3,(t3:4,t4:5):6,t5:7);";
  int tips = 0;
  utree_ptr u = read_unrooted(text, &tips);
  CHECK(tips == 5);
  std::vector<utree_t*> all(5);
  utree_query_tipnodes(u.get(), all.data());
  CHECK(std::strcmp(all[0]->label, "t1") == 0 && std::strcmp(all[4]->label, "t5") == 0);
  CHECK(utree_longest_branchtip(u.get(), 5) == all[4]);

  opt_outgroup = "t1,t3";
  CHECK(utree_outgroup_lca(u.get(), 5) == nullptr);
  u = read_unrooted(text, &tips);
  opt_outgroup = "t2,t1";
  // The result is the record at the outgroup's end of the branch; its `back` lies on the side of
  // the remaining tips.
  utree_t* r = utree_outgroup_lca(u.get(), 5);
  CHECK(r && r->back == u.get());
  rtree_ptr rooted(utree_convert_rtree(r));
  // The new root sits in the middle of that branch, so its length of 3 is split into 1.5 and 1.5.
  CHECK(rooted->leaves == 5 && rooted->left->length == 1.5 && rooted->right->length == 1.5);
  CHECK(tip_labels(rooted.get()) == "t1 t2 t3 t4 t5");
  rooted.reset(utree_crop(r));
  CHECK(rooted->leaves == 3 && tip_labels(rooted.get()) == "t3 t4 t5" && rooted->edge_count == 4);

  // The outgroup is now all tips but t5, so the far side of the branch is a tip, known by its null
  // `next`. Rooting there works, but cropping would leave one tip and gives null.
  u = read_unrooted(text, &tips);
  opt_outgroup = "t1,t2,t3,t4";
  r = utree_outgroup_lca(u.get(), 5);
  CHECK(r && r->back && r->back->next == nullptr && std::strcmp(r->back->label, "t5") == 0);
  rooted.reset(utree_convert_rtree(r));
  CHECK(rooted && rooted->leaves == 5);
  CHECK(utree_crop(r) == nullptr);
  opt_outgroup = "";
  CHECK(utree_outgroup_lca(u.get(), 5) == nullptr);
  opt_outgroup = nullptr;

  u = read_unrooted("(a,b,c);", &tips);
  utree_query_tipnodes(u.get(), all.data());
  // All lengths are 0 here, and a tie goes to the first tip.
  CHECK(utree_longest_branchtip(u.get(), 3) == all[0]);
}

TEST_CASE("ptp tree: post-order, clone and reset of counts") {
  opt_minbr = 0.0001;
  // d has length 0 and is not counted, so five of the six branches are, with a sum of 15.
  rtree_ptr t = read_rooted("((a:1,b:2)x:3,(c:4,d:0)y:5)z;");
  std::vector<rtree_t*> inner(3);
  CHECK_EQ(rtree_query_innernodes(t.get(), inner.data()), 3);
  CHECK(std::strcmp(inner[0]->label, "x") == 0 && std::strcmp(inner[1]->label, "y") == 0 &&
        std::strcmp(inner[2]->label, "z") == 0);
  CHECK_EQ(rtree_query_innernodes(t->left->left, inner.data()), 0);
  rtree_ptr copy(rtree_clone(t.get(), nullptr));
  CHECK(copy->label != t->label && std::strcmp(copy->label, "z") == 0 && copy->edge_count == 5);
  // Changing a length does not update the counts; rtree_reset_info does. With d at 2 the copy has
  // 6 edges and a sum of 17, while the original keeps its 5.
  copy->right->right->length = 2;
  rtree_reset_info(copy.get());
  CHECK(copy->edge_count == 6 && copy->edgelen == 17 && t->edge_count == 5);
}
