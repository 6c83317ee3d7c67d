// The panel's menu tree at the size of a large plant: nodes made and inserted in row order as the
// menu builders do it, counted, flattened into a register table and freed again. The build thread
// does this at every rebuild while the panel talks, at most every 3 s; the figure to hold it
// against is that interval (and the 240 s of the build thread's watchdog).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "OpMenuRecords.h"
#include "OpMenuTree.h"

namespace {

// folders sub-menus (applications, summaries) of rows entries each (summary rows).
OpMenu* benchTree_Build(int folders, int rows) {
  OpMenu* root = opMenu_CreateRootMenu();
  OpMenu* first = nullptr;
  for (int f = 0; f < folders; f++) {
    OpMenu* folder = OpMenu_CreateMenu(9, 1, 20, f + 1, 20, f + 1, f, 1);
    if (!first) {
      OpMenu_AddMenuToSubMenuTree(folder, root);
      first = folder;
    } else {
      OpMenu_AddMenuToMenuTree(folder, first);
    }
    // Rows arrive out of order, as summary rows do; the last of each ten comes first.
    OpMenu_AddMenuToSubMenuTree(OpMenu_CreateMenu(20, f + 1, 1, 1, 1, 1, rows, 1), folder);
    for (int r = 0; r < rows - 1; r++)
      OpMenu_InsertMenuToSubMenuTree_RowSort(OpMenu_CreateMenu(20, f + 1, 1, r + 2, 1, r + 2, r, 1), folder);
  }
  return root;
}

void BM_PanelTreeBuildFlattenFree(benchmark::State& state) {
  opMenu_InitMutexes();
  const int folders = static_cast<int>(state.range(0));
  const int rows = static_cast<int>(state.range(1));
  for (auto _ : state) {
    OpMenu* root = benchTree_Build(folders, rows);
    const int size = opMenu_CountNodes(root->SubMenu) + 12;
    opMenu_RegTableToCreate = static_cast<void**>(calloc(static_cast<size_t>(size), sizeof(void*)));
    opMenu_RegTableToCreate[0] = root;
    opMenu_SetNextFree(1);
    opMenu_SetupMenuTree(root->SubMenu, size);
    benchmark::DoNotOptimize(opMenu_RegTableToCreate[size - 13]);
    free(opMenu_RegTableToCreate);
    opMenu_RegTableToCreate = nullptr;
    OpMenu_DestroyMenuTree(&root);
  }
  state.counters["nodes"] = folders * (rows + 1);
  state.SetItemsProcessed(state.iterations() * folders * (rows + 1));
}
// 100 summaries of 20 rows; 256 of 40 (the summary capacity, ten thousand rows, past the 4096 summary
// rows a configuration can hold).
BENCHMARK(BM_PanelTreeBuildFlattenFree)->Args({100, 20})->Args({256, 40})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
