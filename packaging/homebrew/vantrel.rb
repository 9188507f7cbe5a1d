# Homebrew formula for vantrel, the HTTP/1.x health-probe responder.
#
#   brew install --HEAD ./packaging/homebrew/vantrel.rb   # from the repository
#   brew services start vantrel                           # run it under launchd
#
# The homepage, release and head URLs name the project's hosting; the release
# URL and its checksum are set when a release is tagged (the tarball is the
# one the hosting makes of the tag). The service block is the
# property list in dist/launchd/: started at load, restarted whenever it ends,
# standard error (the only output, and only when something is wrong) to a log
# file. brew services runs it as the user who starts it, or as root with sudo;
# port 8080 needs no privilege.
class Vantrel < Formula
  desc "HTTP/1.x health-probe responder: answers /health on TCP port 8080"
  homepage "https://github.com/vantrel/vantrel"
  url "https://github.com/vantrel/vantrel/archive/refs/tags/v0.1.0.tar.gz"
  sha256 "0000000000000000000000000000000000000000000000000000000000000000"
  head "https://github.com/vantrel/vantrel.git", branch: "main"

  depends_on "cmake" => :build

  def install
    system "cmake", "-S", ".", "-B", "build", "-DVANTREL_TESTS=OFF", *std_cmake_args
    system "cmake", "--build", "build"
    bin.install "build/vantrel", "build/vantrel-probe"
    man8.install "dist/man/vantrel.8"
    man1.install "dist/man/vantrel-probe.1"
  end

  service do
    run opt_bin/"vantrel"
    run_type :immediate
    keep_alive true
    error_log_path var/"log/vantrel.log"
  end

  test do
    pid = spawn bin/"vantrel"
    status = ""
    50.times do
      status = shell_output("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:8080/health || true")
      break if status == "200"

      sleep 0.2
    end
    assert_equal "200", status
    system bin/"vantrel-probe"
  ensure
    Process.kill("TERM", pid) if pid
  end
end
