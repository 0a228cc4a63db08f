#pragma once
// The home of the second class's objects: the process's multithreaded apartment. Its class
// object is registered from a thread of that apartment, so COM delivers each incoming call on
// an RPC thread of its own ("Multithreaded Apartments", "Processes, Threads, and Apartments",
// CoRegisterClassObject), and a call that waits for its program blocks only itself: no call
// waits for another. The first class stays in the server's single-threaded apartment.
//
// The apartment's own thread keeps the apartment alive while the server serves (an apartment
// ends with its last thread), and registers and revokes the class object.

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

    // Starts the apartment's thread and registers the class object from it. The failing
    // status when the thread, the apartment or the registration cannot be had.
    HRESULT Start(REFCLSID classId, IClassFactory& factory);
    // Revokes the class object on the apartment's thread and returns once it is done.
    void Revoke();
    // Revokes the class object if need be, ends the thread and the apartment, and returns
    // once they have ended. Called when the server ends, when no object is left.
    void Stop();

private:
    enum class Request { None, Revoke, End };
    void ThreadMain(REFCLSID classId, IClassFactory& factory);
    void Serve();
    void Ask(Request request);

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
