/*
 * The server's threads: the one pool, which prepares files ahead of the
 * commit, and work on many items in no order (ipodEach).
 */
#ifndef MEDIADROP_IPOD_WORKERS_H
#define MEDIADROP_IPOD_WORKERS_H

#include <stddef.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

/*
 * Runs job(i) for every item i below count on at most most threads, none
 * more than ahead items beyond the one waited for, and hands the items
 * over in order: waitFor(i), for i = 0, 1, ..., returns once job(i) is
 * done, having run it on the calling thread when no worker had begun it.
 * The workers stop when it goes; the items not begun by then never run.
 */
class IpodWorkers {
public:
	IpodWorkers(size_t count, size_t most, size_t ahead, std::function<void(size_t)> job);
	~IpodWorkers();
	IpodWorkers(const IpodWorkers &) = delete;
	IpodWorkers &operator=(const IpodWorkers &) = delete;
	void waitFor(size_t i);

private:
	void work();

	std::function<void(size_t)> job;
	size_t count, ahead;
	std::vector<std::thread> workers;
	std::mutex lock;
	std::condition_variable roomAhead; /* for the workers, and their end */
	std::condition_variable itemDone;  /* for the one who waits */
	std::vector<bool> done;
	size_t next = 0;   /* the first item not begun */
	size_t wanted = 0; /* the item waited for */
	size_t idle = 0;   /* workers waiting for room */
	bool stopping = false;
};

/*
 * Runs work(i) for every i below count, in no order, on this thread and
 * up to most - 1 more (no more than the processors). With aloneNs, this
 * thread works alone until it has spent that long, and the others start
 * only for what is left then: a thread costs more to start than many a
 * small item. Returns when every item is done.
 */
void ipodEach(size_t count, size_t most, const std::function<void(size_t)> &work, long aloneNs = 0);

#endif
