// Module initialisation: each format is registered with Tk once per thread,
// however many interpreters load its module (Tk keeps one list of formats a
// thread and never removes one), also with many threads initialising at
// once; the base package's table is set once, by the first.
#include "../kit/testkit.h"
#include "../../base/quillbase.h"
#include "../../dted/dtedinternal.h"
#include "../../raw/rawinternal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Every registration in order, and each thread's own; threads register at
// once, so under a lock.
std::mutex registeredLock;
std::vector<std::string> registered;
std::map<std::thread::id, std::vector<std::string>> registeredBy;

void Count(const char *name)
{
    std::lock_guard<std::mutex> hold(registeredLock);
    registered.push_back(name);
    registeredBy[std::this_thread::get_id()].push_back(name);
}

void ClearRegistrations()
{
    std::lock_guard<std::mutex> hold(registeredLock);
    registered.clear();
    registeredBy.clear();
}

void CountRegistration(const Tk_PhotoImageFormat *format)
{
    Count(format->name);
}

#if TK_MAJOR_VERSION >= 9
// Tk 9's registration of a format whose reads give metadata.
void CountRegistrationVersion3(const Tk_PhotoImageFormatVersion3 *format)
{
    Count(format->name);
}
#endif

// The test kit's Tk stubs, with every registration counted. Copied as
// bytes: Tk 9's table holds a deprecated entry, which a copy of the record
// would name.
void CountingTk(TkStubs *tk)
{
    std::memcpy(tk, tkStubsPtr, sizeof *tk);
    tk->tk_CreatePhotoImageFormat = CountRegistration;
#if TK_MAJOR_VERSION >= 9
    tk->tk_CreatePhotoImageFormatVersion3 = CountRegistrationVersion3;
#endif
}

// An interpreter where `package require Tk` and `quill::base` find stand-ins
// that count registrations, as the modules' init functions need them.
struct LoadingInterp {
    Tcl_Interp *interp;
    LoadingInterp(TkStubs *tk, const QuillBaseStubs *base = QuillBaseTable()) : interp(Tcl_CreateInterp())
    {
        Tcl_PkgProvideEx(interp, "Tk", "8.6.13", tk);
        Tcl_PkgProvideEx(interp, "quill::base", QUILL_VERSION, const_cast<QuillBaseStubs *>(base));
    }
    ~LoadingInterp() { Tcl_DeleteInterp(interp); }
};

// Runs the init functions with the stub tables they set, and puts the test
// kit's tables back afterwards. The base table is set only where none is:
// a test that wants the inits to set it clears it first.
template <class F> void WithInitStubs(F &&run)
{
    kit::Interp();
    const TclStubs *tcl = tclStubsPtr;
    const TkStubs *tk = tkStubsPtr;
    const QuillBaseStubs *base = quillBaseStubsPtr.table.load();
    run();
    tclStubsPtr = tcl;
    tkStubsPtr = tk;
    quillBaseStubsPtr.table.store(base);
}

// Bytes read through the base table in force: base64 text decoded by it.
std::string ReadThroughBase(const char *base64)
{
    kit::Obj data(Tcl_NewByteArrayObj(reinterpret_cast<const unsigned char *>(base64), Tcl_Size(std::strlen(base64))));
    StreamHandle handle = {};
    BaseBeginDataRead(data, 'M', &handle);
    char bytes[64];
    int got = BaseReadBytes(&handle, bytes, sizeof bytes);
    return std::string(bytes, got > 0 ? size_t(got) : 0);
}

TEST(ModuleInit, RegistersEachFormatOncePerThread)
{
    WithInitStubs([] {
        TkStubs tk;
        CountingTk(&tk);
        ClearRegistrations();
        {
            LoadingInterp first(&tk), second(&tk);
            EXPECT_EQ(Quillraw_Init(first.interp), TCL_OK) << Tcl_GetStringResult(first.interp);
            EXPECT_EQ(Quillraw_Init(second.interp), TCL_OK) << Tcl_GetStringResult(second.interp);
            EXPECT_EQ(Quillraw_SafeInit(second.interp), TCL_OK);
            EXPECT_EQ(Quilldted_Init(first.interp), TCL_OK) << Tcl_GetStringResult(first.interp);
            EXPECT_EQ(Quilldted_Init(second.interp), TCL_OK);
            EXPECT_STREQ(Tcl_PkgPresent(second.interp, "quill::raw", nullptr, 0), QUILL_VERSION);
        }
        EXPECT_EQ(registered, (std::vector<std::string>{"raw", "dted"}));
        // Another thread has its own list of formats: they are registered
        // there again, once.
        std::thread other([&tk] {
            {
                LoadingInterp a(&tk), b(&tk);
                EXPECT_EQ(Quillraw_Init(a.interp), TCL_OK);
                EXPECT_EQ(Quillraw_Init(b.interp), TCL_OK);
            }
            Tcl_FinalizeThread();
        });
        other.join();
        EXPECT_EQ(registered, (std::vector<std::string>{"raw", "dted", "raw"}));
    });
}

// A module whose base package cannot be found registers nothing.
TEST(ModuleInit, WithoutTheBasePackageNothingIsRegistered)
{
    WithInitStubs([] {
        TkStubs tk;
        CountingTk(&tk);
        ClearRegistrations();
        std::thread other([&tk] {
            Tcl_Interp *interp = Tcl_CreateInterp();
            Tcl_PkgProvideEx(interp, "Tk", "8.6.13", &tk);
            EXPECT_EQ(Quillraw_Init(interp), TCL_ERROR);
            EXPECT_NE(std::string(Tcl_GetStringResult(interp)).find("quill::base"), std::string::npos);
            Tcl_DeleteInterp(interp);
            Tcl_FinalizeThread();
        });
        other.join();
        EXPECT_TRUE(registered.empty());
    });
}

// Threads that initialise the modules at the same moment: each registers
// each format once, in its own thread; the base table is set once, by
// whichever comes first, and every thread reads through it at once. Built
// with clang's -fsanitize=thread, this test shows whether those accesses
// race (the suite builds no such variant).
TEST(ModuleInit, ManyThreadsAtOnceRegisterOncePerThreadAndShareTheBaseTable)
{
    WithInitStubs([] {
        TkStubs tk;
        CountingTk(&tk);
        ClearRegistrations();
        quillBaseStubsPtr.table.store(nullptr);
        constexpr int kThreads = 8;
        std::atomic<int> waiting{kThreads};
        // What each thread saw: the error of an init that failed, the bytes
        // read through the base table after each interpreter's inits.
        std::vector<std::string> seen[kThreads];
        std::vector<std::thread::id> ids(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++) {
            threads.emplace_back([&, t] {
                ids[t] = std::this_thread::get_id();
                {
                    LoadingInterp a(&tk), b(&tk);
                    // Every thread ready before any starts.
                    waiting.fetch_sub(1);
                    while (waiting.load() > 0) {
                        std::this_thread::yield();
                    }
                    for (Tcl_Interp *interp : {a.interp, b.interp}) {
                        if (Quillraw_Init(interp) != TCL_OK || Quilldted_Init(interp) != TCL_OK) {
                            seen[t].push_back(Tcl_GetStringResult(interp));
                        }
                        seen[t].push_back(ReadThroughBase("UXVpbGw="));
                    }
                    if (Quillraw_SafeInit(b.interp) != TCL_OK) {
                        seen[t].push_back(Tcl_GetStringResult(b.interp));
                    }
                }
                Tcl_FinalizeThread();
            });
        }
        for (std::thread &thread : threads) {
            thread.join();
        }
        for (int t = 0; t < kThreads; t++) {
            EXPECT_EQ(seen[t], (std::vector<std::string>{"Quill", "Quill"})) << "thread " << t;
            EXPECT_EQ(registeredBy[ids[t]], (std::vector<std::string>{"raw", "dted"})) << "thread " << t;
        }
        EXPECT_EQ(registered.size(), size_t(2 * kThreads));
        EXPECT_EQ(quillBaseStubsPtr.table.load(), QuillBaseTable());
    });
}

// A later module initialisation that finds another base table keeps the one
// set first.
TEST(ModuleInit, TheFirstBaseTableStays)
{
    WithInitStubs([] {
        TkStubs tk;
        CountingTk(&tk);
        quillBaseStubsPtr.table.store(nullptr);
        QuillBaseStubs other = *QuillBaseTable();
        other.readBytes = [](StreamHandle *, void *, int) { return 0; };
        {
            LoadingInterp first(&tk), second(&tk, &other);
            EXPECT_EQ(Quillraw_Init(first.interp), TCL_OK) << Tcl_GetStringResult(first.interp);
            EXPECT_EQ(Quillraw_Init(second.interp), TCL_OK) << Tcl_GetStringResult(second.interp);
            EXPECT_EQ(ReadThroughBase("UXVpbGw="), "Quill");
        }
        EXPECT_EQ(quillBaseStubsPtr.table.load(), QuillBaseTable());
    });
}

}  // namespace
