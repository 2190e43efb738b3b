/*
 * The server's one pool of worker threads: it runs a job for each item of
 * a list, in the list's order of starting, at most a bounded number of
 * items beyond the one its user waits for, and hands them over in order.
 */
#include "ipod/ipod_workers.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <system_error>

IpodWorkers::IpodWorkers(size_t items, size_t most, size_t itemsAhead,
			 std::function<void(size_t)> itemJob)
	: job(std::move(itemJob)), count(items), ahead(std::max<size_t>(itemsAhead, 1)),
	  done(items, false)
{
	size_t hardware = std::max(1u, std::thread::hardware_concurrency());
	/* the user runs one item itself when it would wait for it */
	size_t threads = std::min({most, hardware, count == 0 ? 0 : count - 1});
	for (size_t i = 0; i < threads; i++) {
		/* a thread that cannot start costs time only: waitFor runs what no worker began */
		try {
			workers.emplace_back([this] { work(); });
		} catch (const std::system_error &) {
			break;
		}
	}
}

IpodWorkers::~IpodWorkers()
{
	{
		std::lock_guard<std::mutex> hold(lock);
		stopping = true;
	}
	roomAhead.notify_all();
	for (std::thread &worker : workers)
		worker.join();
}

void IpodWorkers::waitFor(size_t i)
{
	std::unique_lock<std::mutex> hold(lock);
	wanted = i;
	/* waking the workers for each item would cost more than many an item */
	if (idle > 0 && next < count && next - wanted <= ahead / 2)
		roomAhead.notify_all();
	if (next == i) {
		next++;
		hold.unlock();
		job(i);
		hold.lock();
		done[i] = true;
		return;
	}
	itemDone.wait(hold, [&] { return bool(done[i]); });
}

void IpodWorkers::work()
{
	std::unique_lock<std::mutex> hold(lock);
	for (;;) {
		idle++;
		roomAhead.wait(hold, [&] { return stopping || next >= count || next < wanted + ahead; });
		idle--;
		if (stopping || next >= count)
			return;
		size_t i = next++;
		hold.unlock();
		job(i);
		hold.lock();
		done[i] = true;
		if (i == wanted)
			itemDone.notify_one();
	}
}

static long workersNowNs(void)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return (long)now.tv_sec * 1000000000L + now.tv_nsec;
}

void ipodEach(size_t count, size_t most, const std::function<void(size_t)> &work, long aloneNs)
{
	std::atomic<size_t> next{0};
	if (aloneNs > 0) {
		long until = workersNowNs() + aloneNs;
		while (next < count && workersNowNs() < until)
			work(next++);
	}
	auto run = [&] {
		for (size_t i; (i = next++) < count;)
			work(i);
	};
	size_t left = count - std::min(count, next.load());
	size_t hardware = std::max(1u, std::thread::hardware_concurrency());
	size_t threads = std::min({most, hardware, left}) - (left > 0 && most > 0 ? 1 : 0);
	std::vector<std::thread> helpers;
	for (size_t i = 0; i < threads; i++) {
		/* a thread that cannot start costs time only: this one does its share */
		try {
			helpers.emplace_back(run);
		} catch (const std::system_error &) {
			break;
		}
	}
	run();
	for (std::thread &helper : helpers)
		helper.join();
}
