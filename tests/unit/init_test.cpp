// Module initialisation: each format is registered with Tk once per thread,
// however many interpreters load its module (Tk keeps one list of formats a
// thread and never removes one).
#include "../kit/testkit.h"
#include "../../base/quillbase.h"
#include "../../dted/dtedinternal.h"
#include "../../raw/rawinternal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> registered;

void CountRegistration(const Tk_PhotoImageFormat *format)
{
    registered.push_back(format->name);
}

#if TK_MAJOR_VERSION >= 9
// Tk 9's registration of a format whose reads give metadata.
void CountRegistrationVersion3(const Tk_PhotoImageFormatVersion3 *format)
{
    registered.push_back(format->name);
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
    LoadingInterp(TkStubs *tk) : interp(Tcl_CreateInterp())
    {
        Tcl_PkgProvideEx(interp, "Tk", "8.6.13", tk);
        Tcl_PkgProvideEx(interp, "quill::base", QUILL_VERSION, const_cast<QuillBaseStubs *>(QuillBaseTable()));
    }
    ~LoadingInterp() { Tcl_DeleteInterp(interp); }
};

// Runs the init functions with the stub tables they set, and puts the test
// kit's tables back afterwards.
template <class F> void WithInitStubs(F &&run)
{
    kit::Interp();
    const TclStubs *tcl = tclStubsPtr;
    const TkStubs *tk = tkStubsPtr;
    const QuillBaseStubs *base = quillBaseStubsPtr;
    run();
    tclStubsPtr = tcl;
    tkStubsPtr = tk;
    quillBaseStubsPtr = base;
}

TEST(ModuleInit, RegistersEachFormatOncePerThread)
{
    WithInitStubs([] {
        TkStubs tk;
        CountingTk(&tk);
        registered.clear();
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
        registered.clear();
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

}  // namespace
