#pragma once
// The home of the second class's objects: the process's multithreaded apartment. Its class
// object is registered from a thread of that apartment, so COM delivers each incoming call on
// an RPC thread of its own ("Multithreaded Apartments", "Processes, Threads, and Apartments",
// CoRegisterClassObject), and a call that waits for its program blocks only itself: no call
// waits for another. The first class stays in the server's single-threaded apartment.
//
// The apartment's own thread keeps the apartment alive while the server serves (an apartment
// ends with its last thread), keeps the stubs its objects need (component/KeptStubs.h), and
// registers and revokes the class object.

#include "component/ClassObjects.h"
#include "component/KeptStubs.h"

#include <unknwn.h>
#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace component {

class RunnerApartment {
public:
    static RunnerApartment& Instance();
    RunnerApartment() = default;
    ~RunnerApartment() { Stop(); }
    RunnerApartment(const RunnerApartment&) = delete;
    RunnerApartment& operator=(const RunnerApartment&) = delete;

    using KeepStubsFunction = HRESULT (*)(KeptStubs&);
    // Starts the apartment's thread, keeps the stubs `keep` asks for (if any: without them the
    // server serves all the same) and registers the class object from it, suspended: no client
    // reaches it before the server resumes its classes (CoResumeClassObjects). The failing status
    // when the thread, the apartment or the registration cannot be had.
    HRESULT Start(REFCLSID classId, IClassFactory& factory, KeepStubsFunction keep = nullptr,
                  ClassObjects& classes = RealClassObjects());
    // Revokes the class object on the apartment's thread and returns once it is done.
    void Revoke();
    // Revokes the class object if need be, ends the thread and the apartment, and returns
    // once they have ended. Called when the server ends, when no object is left.
    void Stop();

private:
    enum class Request { None, Revoke, End };
    void ThreadMain(REFCLSID classId, IClassFactory& factory, KeepStubsFunction keep);
    void RevokeClass();  // under the lock
    void Report(HRESULT status, DWORD cookie);  // the start's outcome, to Start
    void Serve();
    void Ask(Request request);

    ClassObjects* classes_ = nullptr;  // set before the thread starts
    std::thread thread_;
    std::mutex mutex_;                        // guards everything below
    std::condition_variable changed_;
    Request request_ = Request::None;
    bool running_ = false;
    bool started_ = false;     // the start has reported
    HRESULT startStatus_ = S_OK;
    DWORD cookie_ = 0;
};

}  // namespace component
