// Threads of one process share the store through its lock: concurrent records, favourites and
// password entries all land, and identifiers stay unique.
#include "StoreFixture.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using storetest::Str;

class StoreThreads : public storetest::StoreTest {};

TEST_F(StoreThreads, ConcurrentChangesAllLand) {
    storetest::ScratchFolder fast;
    PDFStore::Init(VString(fast.Path().c_str()));
    constexpr int kThreads = 4;
    // The outer vector gets its full size before a thread starts and each thread appends only to
    // its own inner one, so the ids need no lock; they are read after the joins.
    std::vector<std::vector<std::string>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &ids] {
            for (int i = 0; i < 16; ++i) {
                const std::string path = "/docs/t" + std::to_string(t) + "-" + std::to_string(i) + ".pdf";
                (void)PDFStore::RecordOpenedFile(VString(path.c_str()), VString(), VString(), 1, 5);
                (void)PDFStore::UpdateViewState(VString(path.c_str()), 2, VString(), VString(), 90, 0, 1.5f);
                VString id;
                if (i % 2 == 0 && PDFStore::AddFavorite(VString(path.c_str()), 1, VString(), &id))
                    ids[size_t(t)].push_back(Str(id));
                if (i % 8 == 0 && PDFStore::AddPassword(VString(), VString("pw"), &id))
                    ids[size_t(t)].push_back(Str(id));
                (void)PDFStore::GetFileStatesJson();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::set<std::string> unique;
    for (const auto& list : ids) unique.insert(list.begin(), list.end());
    // Per thread, even i from 0 to 14 adds 8 favourites, and i = 0 and 8 add 2 passwords: 4 * 10 =
    // 40 ids. Both kinds go into one set, so an id shared between a favourite and a password fails
    // too, as does an add that returned false.
    EXPECT_EQ(unique.size(), size_t(kThreads * (8 + 2)));
    EXPECT_EQ(PDFStore::GetPasswordCount(), kThreads * 2);
    PDFStore::Shutdown();
    PDFStore::Init(VString(fast.Path().c_str()));
    const std::string states = Str(PDFStore::GetFileStatesJson());
    size_t records = 0;
    // The comma ends the number, so a page such as 20 would not count. With 4 * 16 = 64 paths,
    // each must have kept its view state across the restart.
    for (size_t at = states.find("\"last_page\":2,"); at != std::string::npos;
         at = states.find("\"last_page\":2,", at + 1))
        ++records;
    EXPECT_EQ(records, size_t(kThreads * 16));
    EXPECT_EQ(PDFStore::GetPasswordCount(), kThreads * 2);
}

}  // namespace
