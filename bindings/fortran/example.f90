! Example host: a small network of four stations (the first with known
! gravity) read by one gravimeter in three loops, with a reading offset and a
! quadratic drift, one reading carrying a gross error of 0.1 mGal.  Adjusts
! it, prints the unknowns and the per-reading analysis, and checks the figures.
program relgrav_example
  use, intrinsic :: iso_c_binding, only: c_int32_t, c_double
  use relgrav
  implicit none
  integer(c_int32_t), parameter :: nGravity = 3, nOffset = 1, nScale = 0, nDrift = 2
  integer(c_int32_t), parameter :: n = nGravity + nOffset + nScale + nDrift
  integer(c_int32_t), parameter :: packedLength = (n + 2) * (n + 3) / 2
  integer, parameter :: nReadings = 12, planted = 7
  real(c_double), parameter :: knownGravity = 9.80000d0
  real(c_double), parameter :: truth(n) = [9.80123d0, 9.80245d0, 9.80031d0, 0.3d0, 2d-5, -1d-6]

  integer(c_int32_t) :: station(nReadings), driftPowers(n), pivotUsed(n + 2)
  real(c_double) :: time(nReadings), reading(nReadings)
  real(c_double) :: unknowns(n), rhs(n), normalMatrix(packedLength), increments(n), stdDevs(n)
  real(c_double) :: work(n + 2), sumWvv, sigma0, fixedGravity, g
  real(c_double) :: driftSum, misclosure, redundancy, normalizedResidual, estimatedError, gravityEffect
  real(c_double) :: redundancySum, largest, plantedEstimate
  integer(c_int32_t) :: mode, code, failStep, unknownCount, constraintCount, readingCount
  integer(c_int32_t) :: gravityIndex
  integer(c_int32_t), parameter :: zero = 0, one = 1, degree = 2
  ! Weight 1/sigma^2 for readings good to 0.002 mGal.
  real(c_double), parameter :: weight = 1d0 / (2d-8)**2
  integer :: i, loop, k, iteration, worst
  character(len=*), parameter :: names(n) = [character(len=6) :: 'g 2', 'g 3', 'g 4', 'offset', 'd1', 'd2']

  ! Readings from the true unknowns, with a small alternating error and the
  ! gross error at the planted reading.
  k = 0
  do loop = 1, 3
    do i = 1, 4
      k = k + 1
      station(k) = merge(i, 5 - i, mod(loop, 2) == 1)
      time(k) = 0.4d0 * (k - 1)
      if (station(k) == 1) then
        g = knownGravity
      else
        g = truth(station(k) - 1)
      end if
      reading(k) = g - truth(4) - (truth(5) * time(k) + truth(6) * time(k)**2) &
                   + merge(2d-8, -2d-8, mod(k, 2) == 0)
      if (k == planted) reading(k) = reading(k) + 1d-6
    end do
  end do

  mode = 0
  do iteration = 1, 10
    call tavini(mode, nGravity, nOffset, nScale, nDrift, packedLength, driftPowers, unknowns, &
                rhs, normalMatrix, code)
    call check(code, 'TAVINI')
    mode = 2
    do k = 1, nReadings
      call descriptor(k)
      call tavava(gravityIndex, one, zero, one, degree, fixedGravity, time(k), reading(k), &
                  weight, driftPowers, unknowns, rhs, normalMatrix, code)
      call check(code, 'TAVAVA')
    end do
    call tavloe(unknownCount, constraintCount, readingCount, normalMatrix, increments, stdDevs, &
                unknowns, rhs, work, pivotUsed, driftPowers, sumWvv, sigma0, code, failStep)
    call check(code, 'TAVLOE')
    if (maxval(abs(increments)) < 1d-12) exit
  end do

  print '(a, i0, a, i0, a, i0, a, i0, a)', 'converged after ', iteration, ' iterations: ', &
      unknownCount, ' unknowns, ', readingCount, ' readings, ', constraintCount, ' constraints'
  print '(a, f8.4)', 'standard deviation of unit weight ', sigma0
  print '(a)', 'unknown        value      std.dev.'
  do i = 1, n
    print '(a6, f14.8, es12.3)', names(i), unknowns(i), stdDevs(i)
  end do

  print '(a)', 'reading station  residual/mGal  redundancy  normalised  error/mGal'
  redundancySum = 0d0
  plantedEstimate = 0d0
  largest = -1d0
  worst = 0
  do k = 1, nReadings
    call descriptor(k)
    call tavana(gravityIndex, one, zero, one, degree, fixedGravity, time(k), reading(k), weight, &
                driftPowers, unknowns, normalMatrix, driftSum, misclosure, redundancy, &
                normalizedResidual, estimatedError, gravityEffect, code)
    call check(code, 'TAVANA')
    print '(i7, i8, f15.5, f12.4, f12.2, f12.5)', k, station(k), misclosure * 1d5, redundancy, &
        normalizedResidual, estimatedError * 1d5
    redundancySum = redundancySum + redundancy
    if (k == planted) plantedEstimate = estimatedError
    if (abs(normalizedResidual) > largest) then
      largest = abs(normalizedResidual)
      worst = k
    end if
  end do
  print '(a, f10.6)', 'sum of redundancy numbers ', redundancySum
  print '(a, i0)', 'largest normalised residual at reading ', worst

  ! The redundancy numbers add up to readings minus unknowns, the gross error
  ! stands out and is estimated to within 0.02 mGal, and the stations come out
  ! within 0.2 mGal of the truth.
  if (unknownCount /= n .or. readingCount /= nReadings .or. constraintCount /= 0) error stop 'counts'
  if (abs(redundancySum - (nReadings - n)) > 1d-9) error stop 'redundancy numbers'
  if (worst /= planted) error stop 'gross error not found'
  if (maxval(abs(unknowns(1:nGravity) - truth(1:nGravity))) > 2d-6) error stop 'gravity values'
  if (.not. (sigma0 > 1d0 .and. sigma0 < 1d2)) error stop 'sigma0'
  if (abs(plantedEstimate - 1d-6) > 0.2d-6) error stop 'estimated gross error'
  print '(a)', 'all figures as expected'

contains

  subroutine descriptor(k)
    integer, intent(in) :: k
    if (station(k) == 1) then
      gravityIndex = 0
      fixedGravity = knownGravity
    else
      gravityIndex = station(k) - 1
      fixedGravity = 0d0
    end if
  end subroutine descriptor

  subroutine check(code, routine)
    integer(c_int32_t), intent(in) :: code
    character(len=*), intent(in) :: routine
    if (code /= 0) then
      print '(a, a, i0)', routine, ' returned error code ', code
      error stop 1
    end if
  end subroutine check

end program relgrav_example
